"""Keep-alive, pipelining and requests that cannot be read."""

import pytest

from service import Reader, connect, wait_until


def test_http10_without_connection_header_is_closed(server):
    with connect() as s:
        s.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
        reader = Reader(s)
        r = reader.response()
        assert r.names()[-1] == "Connection" and r.get("Connection") == "close"
        assert reader.closed()


def test_http10_keep_alive_stays_open(server):
    with connect() as s:
        reader = Reader(s)
        for _ in range(2):
            s.sendall(b"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
            r = reader.response()
            assert r.status == "HTTP/1.1 302 Found"
            assert r.names() == ["Server", "Date", "Content-Length", "Location", "Connection"]
            assert r.get("Connection") == "keep-alive"


@pytest.mark.parametrize("value,closes", [("close", True), ("Close", False), ("keep-alive", False)])
def test_http11_connection_close_is_exact(server, value, closes):
    with connect() as s:
        s.sendall(f"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: {value}\r\n\r\n".encode())
        reader = Reader(s)
        r = reader.response()
        assert (r.get("Connection") == "close") == closes
        if closes:
            assert reader.closed()
        else:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
            assert reader.response().status == "HTTP/1.1 200 OK"


def test_pipelined_requests_are_answered_in_order(server):
    with connect() as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                  b"GET /api/open?file=a HTTP/1.1\r\nHost: x\r\n\r\n")
        reader = Reader(s)
        assert [reader.response().status for _ in range(4)] == [
            "HTTP/1.1 200 OK", "HTTP/1.1 302 Found", "HTTP/1.1 404 Not Found", "HTTP/1.1 302 Found"]


def test_http2_request_line_is_served_as_http10(server):
    with connect() as s:
        s.sendall(b"GET /ping HTTP/2.0\r\n\r\n")
        r = Reader(s).response()
        assert r.status == "HTTP/1.1 200 OK" and r.get("Connection") == "close"


@pytest.mark.parametrize("raw,reason", [
    (b"\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "malformed HTTP request"),
    (b"GET /ping\r\nHost: x\r\n\r\n", "malformed HTTP request"),
    (b"\x01", "malformed HTTP request"),
    (b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 'invalid header key "Host "'),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7fb\r\n\r\n", 'invalid header value "a\\x7fb"'),
    (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n", "unexpected first char found. Expecting 0-9"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "non-numeric chars at the end of Content-Length"),
])
def test_unreadable_head_gets_400_and_one_log_line(server, raw, reason):
    with connect() as s:
        s.sendall(raw)
        reader = Reader(s)
        r = reader.response()
        assert r.status == "HTTP/1.1 400 Bad Request"
        assert r.names() == ["Server", "Date", "Content-Type", "Content-Length", "Connection"]
        assert r.body == b"Error when parsing request" and r.get("Connection") == "close"
        assert reader.closed()
    errors = [m for level, m in server.entries() if level == "Error"]
    assert len(errors) == 1
    assert errors[0].startswith(f"FOLIO: Error=error when reading request headers: {reason}. Buffer size=")
    assert ", remoteAddr=127.0.0.1:" in errors[0]


def test_error_answer_carries_body_to_head(server):
    with connect() as s:
        s.sendall(b"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: z\r\n\r\n")
        r = Reader(s).response()
        assert r.body == b"Error when parsing request"


def test_body_limit(server):
    with connect() as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n")
        r = Reader(s).response()
        assert r.status == "HTTP/1.1 413 Request Entity Too Large" and r.body == b"Request Entity Too Large"
    with connect() as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + b"x" * 4194304)
        assert Reader(s).response().status == "HTTP/1.1 404 Not Found"


def test_expect_continue_gets_interim_answer(server):
    with connect() as s:
        s.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
        reader = Reader(s)
        status, headers = reader.head()
        assert status == "HTTP/1.1 100 Continue" and headers == []
        s.sendall(b"abc")
        assert reader.response().status == "HTTP/1.1 404 Not Found"


def test_client_that_closes_before_a_request_leaves_no_line(server):
    with connect() as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        Reader(s).response()
    assert wait_until(lambda: server.connections() == 0), "the service did not close the first connection"
    with connect():
        assert wait_until(lambda: server.connections() == 1), "the connection was not accepted"
    # The service logs before it closes a connection: once closed, any line is there.
    assert wait_until(lambda: server.connections() == 0), "the service did not close the connection"
    assert not [e for e in server.entries() if e[0] == "Error"]
