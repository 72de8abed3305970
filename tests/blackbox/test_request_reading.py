"""Request reading at its limits, bodies of every framing, and failure lines."""

import os
import select
import resource
import socket
import struct
import time

import pytest

from service import Reader, Service, connect, wait_until

MiB = 1 << 20


def head_of_size(size):
    """A GET head of exactly `size` bytes, closing empty line included."""
    start = b"GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: "
    end = b"\r\n\r\n"
    return start + b"a" * (size - len(start) - len(end)) + end


def errors(service):
    return [m for level, m in service.entries() if level == "Error"]


def test_head_of_exactly_one_mebibyte_is_accepted(server):
    with connect() as s:
        s.sendall(head_of_size(MiB))
        assert Reader(s).response().status == "HTTP/1.1 200 OK"


def test_head_one_byte_over_gets_431(server):
    with connect() as s:
        s.sendall(head_of_size(MiB + 1))
        reader = Reader(s)
        r = reader.response()
        assert r.status == "HTTP/1.1 431 Request Header Fields Too Large"
        assert r.body == b"Request Header Fields Too Large" and r.get("Connection") == "close"
        assert reader.closed()
    assert errors(server) and errors(server)[0].startswith("FOLIO: Error=header size exceeds the given limit, remoteAddr=")


@pytest.mark.parametrize("body,status", [
    (b"5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 404 Not Found"),
    (b"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "HTTP/1.1 404 Not Found"),
    (b"5;ext=1\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"),
    (b"5\r\nhelloXX0\r\n\r\n", "HTTP/1.1 400 Bad Request"),
    (b"400001\r\n", "HTTP/1.1 413 Request Entity Too Large"),
])
def test_chunked_bodies(server, body, status):
    with connect() as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
        assert Reader(s).response().status == status


def test_transfer_encoding_other_than_identity_means_chunked(server):
    with connect() as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n"
                  b"3\r\nabc\r\n0\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        reader = Reader(s)
        assert reader.response().status == "HTTP/1.1 404 Not Found"
        assert reader.response().status == "HTTP/1.1 200 OK"


def test_chunk_totals_over_the_limit_are_refused_before_the_data(server):
    with connect() as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"200000\r\n" + b"a" * 0x200000 + b"\r\n200000\r\n" + b"a" * 0x200000 + b"\r\n1\r\n")
        assert Reader(s).response().status == "HTTP/1.1 413 Request Entity Too Large"
    assert "FOLIO: Error=body size exceeds the given limit, remoteAddr=" in errors(server)[0]


def test_post_without_length_has_empty_body_and_next_request_follows(server):
    with connect() as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        reader = Reader(s)
        assert reader.response().status == "HTTP/1.1 404 Not Found"
        assert reader.response().status == "HTTP/1.1 200 OK"


FORM_HEAD = (b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
             b"Content-Length: %d\r\n\r\n")


@pytest.mark.parametrize("body,ok", [
    (b"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ--\r\n", True),
    (b"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", False),
    (b"no boundary at all", False),
])
def test_form_bodies_must_parse(server, body, ok):
    with connect() as s:
        s.sendall(FORM_HEAD % len(body) + body)
        r = Reader(s).response()
    assert r.status == ("HTTP/1.1 404 Not Found" if ok else "HTTP/1.1 400 Bad Request")
    if not ok:
        assert errors(server)[0].startswith("FOLIO: Error=cannot read multipart/form-data body: ")


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def test_peer_reset_mid_head_is_a_debug_line_in_development_mode(start):
    s = start(dotenv="dev=true\n")
    c = connect()
    c.sendall(b"GET /ping HT")
    time.sleep(0.1)  # the partial head arrives on its own, before the reset
    reset(c)
    entries = s.wait_entry(lambda e: e[0] == "Debug" and "error=" in e[1])
    debug = [m for level, m in entries if level == "Debug" and "error=" in m]
    assert len(debug) == 1 and debug[0].startswith("FOLIO: asio error=")
    assert "remoteAddr=127.0.0.1:" in debug[0]
    assert not errors(s)


def test_peer_reset_mid_head_is_silent_in_normal_mode(server):
    c = connect()
    c.sendall(b"GET /ping HT")
    time.sleep(0.1)  # the partial head arrives on its own, before the reset
    assert wait_until(lambda: server.connections() == 1), "the connection was not accepted"
    reset(c)
    # The service logs before it closes a connection: once closed, any line is there.
    assert wait_until(lambda: server.connections() == 0), "the service did not close the connection"
    assert not errors(server) and not [e for e in server.entries() if e[0] == "Debug"]


def test_client_closing_mid_head_gets_400_and_eof_line(server):
    c = connect()
    c.sendall(b"GET /ping HT")
    c.shutdown(socket.SHUT_WR)
    r = Reader(c).response()
    assert r.status == "HTTP/1.1 400 Bad Request"
    c.close()
    assert errors(server)[0].startswith("FOLIO: Error=error when reading request headers: EOF, remoteAddr=")


@pytest.mark.skipif(os.environ.get("PDF_VIEWER_SANITIZED") == "1",
                    reason="the sanitizers' own checks need descriptors and report falsely when none are left")
def test_out_of_descriptors_the_service_recovers(roots):
    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    s = Service(preexec=few_files)
    try:
        s.wait_listening()
        held = []
        for _ in range(80):  # more than the limit allows; the rest wait in the backlog
            c = socket.create_connection(("127.0.0.1", 8888), timeout=5)
            held.append(c)
        first = held[0]
        first.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        assert Reader(first).response().status == "HTTP/1.1 200 OK"
        for c in held[1:]:
            c.close()
        # The fresh connection waits in the backlog until the service accepts again.
        with connect(timeout=30) as fresh:
            fresh.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
            assert Reader(fresh).response().status == "HTTP/1.1 200 OK"
        first.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        assert Reader(first).response().status == "HTTP/1.1 200 OK"
        assert not errors(s)
        first.close()
    finally:
        s.close()


CHUNKED_HEAD = b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def send_until_answered(sock, head, filler, limit):
    """Sends `head`, then `filler` over and over, up to `limit` bytes in all,
    until the service answers or ends the connection."""
    sock.sendall(head)
    sent = len(head)
    while sent < limit:
        readable, _, _ = select.select([sock], [], [], 0)
        if readable:
            return
        try:
            sock.sendall(filler)
        except OSError:
            return  # the service has ended the connection
        sent += len(filler)


@pytest.mark.parametrize("name,head,filler,reason", [
    ("blanks after a chunk size", CHUNKED_HEAD + b"1", b" " * 65536, "too long chunk size line"),
    ("one endless trailer line", CHUNKED_HEAD + b"0\r\nX: ", b"a" * 65536, "trailer size exceeds the given limit"),
    ("endless trailer lines", CHUNKED_HEAD + b"0\r\n", b"X-Trailer: 1\r\n" * 4096, "trailer size exceeds the given limit"),
    ("endless folded header", b"GET /ping HTTP/1.1\r\nHost: x\r\nX: a\r\n", b" folded\r\n" * 8192,
     "header size exceeds the given limit"),
])
def test_hostile_framing_is_cut_off_with_bounded_memory(server, name, head, filler, reason):
    """64 MiB of framing that never ends: the service answers or ends the
    connection early, and its memory grows by a few MiB at most."""
    before = peak_memory_kib(server.proc.pid)
    with connect() as s:
        send_until_answered(s, head, filler, 64 * MiB)
        try:
            Reader(s).closed()
        except OSError:
            pass  # the answer may be lost to the reset of unread bytes
    wait_until(lambda: errors(server))
    assert errors(server)[0].startswith(f"FOLIO: Error={reason}, remoteAddr="), name
    if os.environ.get("PDF_VIEWER_SANITIZED") != "1":  # the sanitizers keep freed memory aside
        assert peak_memory_kib(server.proc.pid) - before < 8 * 1024, name
    with connect() as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        assert Reader(s).response().status == "HTTP/1.1 200 OK"


@pytest.mark.parametrize("trailer,reason", [
    (b"X : a\r\n", 'invalid trailer key "X "'),
    (b"X: a\x7f\r\n", 'invalid trailer value "a\\x7f"'),
    (b"no colon\r\n", "invalid trailer line"),
])
def test_malformed_trailer_lines_get_400(server, trailer, reason):
    with connect() as s:
        s.sendall(CHUNKED_HEAD + b"5\r\nhello\r\n0\r\n" + trailer + b"\r\n")
        r = Reader(s).response()
        assert r.status == "HTTP/1.1 400 Bad Request" and r.body == b"Error when parsing request"
    assert errors(server)[0].startswith(f"FOLIO: Error={reason}, remoteAddr=")


def test_form_body_cut_short_is_answered(server):
    body = b"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ--\r\n"
    with connect() as s:
        s.sendall(FORM_HEAD % len(body) + body[:20])
        s.shutdown(socket.SHUT_WR)
        r = Reader(s).response()
        assert r.status == "HTTP/1.1 400 Bad Request" and r.get("Connection") == "close"
    assert errors(server)[0].startswith("FOLIO: Error=cannot read multipart/form-data body: unexpected EOF, remoteAddr=")


@pytest.mark.parametrize("end", [b"0\r\n", b"0\r\nX-Sum: 1\r\n"])
def test_close_after_the_last_chunk_is_answered_like_any_request(server, end):
    """The close is accepted, and the answer is framed as usual: nothing in
    the request or the response asked for "Connection: close"."""
    with connect() as s:
        s.sendall(CHUNKED_HEAD + b"5\r\nhello\r\n" + end)
        s.shutdown(socket.SHUT_WR)
        reader = Reader(s)
        r = reader.response()
        assert r.status == "HTTP/1.1 404 Not Found" and r.get("Connection") is None
        assert reader.closed()
    assert not errors(server)
