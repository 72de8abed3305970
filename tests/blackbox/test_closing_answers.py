"""Answers after which the connection closes reach the client whole, however
many request bytes the client sent that the service never reads: the close
flag, HTTP/1.0, the error answers to requests that cannot be read, and the
answers during the stop. Each answer is compared byte for byte, and the
connection must end with a close, never a reset.

Each case runs a few times (CLOSING_ANSWER_RUNS, 3 unless set), as a cut
answer depends on timing."""

import email.utils
import os
import random
import re
import signal
import socket
import time

import pytest

import service
from service import HOME, PORT, STATIC

RUNS = int(os.environ.get("CLOSING_ANSWER_RUNS", "3"))
BIG_SIZE = 3_158_073
DOC_SIZE = 10_000_000
MTIME = 1741079107
PING_1_1 = b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
DATE = re.compile(rb"Date: ([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)\r\n")


def content(size, seed):
    return random.Random(seed).randbytes(size)


@pytest.fixture
def files(roots):
    big = content(BIG_SIZE, 1)
    path = os.path.join(STATIC, "big.bin")
    with open(path, "wb") as f:
        f.write(big)
    os.utime(path, (MTIME, MTIME))
    doc = content(DOC_SIZE, 2)
    with open(os.path.join(HOME, "doc.pdf"), "wb") as f:
        f.write(doc)
    return {"big": big, "doc": doc}


def big_answer(data, close=True):
    head = ("HTTP/1.1 200 OK\r\nServer: folio\r\nDate: {date}\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {len(data)}\r\n"
            f"Last-Modified: {email.utils.formatdate(MTIME, usegmt=True)}\r\n")
    return head + ("Connection: close\r\n" if close else "") + "\r\n", data


def doc_answer(data):
    return ("HTTP/1.1 200 OK\r\nServer: folio\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n"), data


def error_answer(status, text):
    return (f"HTTP/1.1 {status}\r\nServer: folio\r\nDate: {{date}}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(text)}\r\nConnection: close\r\n\r\n"), text.encode()


def framed_length(answer):
    head, body = answer
    return len(head) - len("{date}") + 29 + len(body)


def open_client(receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(20)
    s.connect(("127.0.0.1", PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_to_close(s, received=b"", then=None):
    """Everything the service sends until it closes; a reset fails the test
    with the count that arrived. `then` = (after, extra): sends `extra` once
    `after` bytes have arrived."""
    while True:
        if then and len(received) >= then[0]:
            s.sendall(then[1])
            then = None
        try:
            chunk = s.recv(1 << 20)
        except ConnectionResetError:
            pytest.fail(f"reset after {len(received)} bytes")
        if not chunk:
            return received
        received += chunk


def expect(received, answers):
    """`received` is exactly `answers` (head templates and bodies), each head
    with a Date of its own."""
    at = 0
    for head, body in answers:
        m = DATE.search(received, at)
        assert m, f"no Date in the answer at {at}"
        whole = head.format(date=m.group(1).decode()).encode() + body
        got = received[at:at + len(whole)]
        assert len(got) == len(whole) and got == whole, \
            f"answer at {at}: {len(got)} of {len(whole)} bytes, first difference at " \
            f"{next((i for i, (a, b) in enumerate(zip(got, whole)) if a != b), min(len(got), len(whole)))}"
        at += len(whole)
    assert at == len(received), f"{len(received) - at} bytes after the answers"


def run(raw, answers, then=None):
    with open_client() as s:
        s.sendall(raw)
        received = read_to_close(s, then=then)
    expect(received, answers)


BIG_CLOSE = b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"


def test_close_flag_with_bytes_beyond_the_first_read(server, files):
    # 129 bytes in one write: more than the first read of a new connection takes.
    raw = BIG_CLOSE + b"\r\n" + b"GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 36 + b"\r\n\r\n"
    assert len(raw) == 129
    for _ in range(RUNS):
        run(raw, [big_answer(files["big"])])


def test_close_flag_then_pipelined_requests(server, files):
    for _ in range(RUNS):
        run(BIG_CLOSE + b"\r\n" + PING_1_1 * 3, [big_answer(files["big"])])


def test_http_1_0_then_a_request_while_the_answer_goes_out(server, files):
    for _ in range(RUNS):
        run(b"GET /big.bin HTTP/1.0\r\n\r\n", [big_answer(files["big"])],
            then=(200_000, b"GET /ping HTTP/1.0\r\n\r\n"))


def test_document_read_with_close_then_pings(server, files):
    raw = b"GET /api/read/doc.pdf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + PING_1_1 * 5
    for _ in range(RUNS):
        run(raw, [doc_answer(files["doc"])])


@pytest.mark.parametrize("raw,status,text", [
    (b"GET /ping\r\n\r\n" + PING_1_1 * 2000, "400 Bad Request", "Error when parsing request"),
    (b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n" + b"b" * 1_000_000,
     "413 Request Entity Too Large", "Request Entity Too Large"),
    (b"GET /ping HTTP/1.1\r\nX: " + b"a" * (1 << 20) + b"\r\n\r\n" + PING_1_1 * 100,
     "431 Request Header Fields Too Large", "Request Header Fields Too Large"),
], ids=["400", "413", "431"])
def test_error_answers_with_unread_bytes(server, files, raw, status, text):
    for _ in range(RUNS):
        run(raw, [error_answer(status, text)])


PING_ANSWER = "HTTP/1.1 200 OK\r\nServer: folio\r\nDate: {date}\r\nContent-Type: text/plain; charset=utf-8\r\n" \
              "Content-Length: 27\r\n"


def test_answers_during_the_stop(start, files):
    big = files["big"]
    for _ in range(RUNS):
        server = start()
        # A small receive buffer keeps the answers going out when the stop begins.
        with open_client(receive_buffer=64 * 1024) as s:
            # A probe first: the connection is surely open when the stop
            # begins, and the file's entry is made, so that its answers go
            # out at once.
            s.sendall(b"HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            while b"\r\n\r\n" not in received:
                received += s.recv(1 << 16)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n" * 3 + PING_1_1)
            time.sleep(0.001)
            server.signal(signal.SIGTERM)
            received = read_to_close(s, received)
        # The answers framed before the stop began carry no Connection
        # header; the first one framed after it closes, and it is the last.
        # Should all be framed before, the connection ends with the stop.
        answers = [(big_answer(big, close=False)[0], b"")]
        for index in range(4):
            rest = received[sum(map(framed_length, answers)):]
            close = b"Connection: close\r\n" in rest[:rest.find(b"\r\n\r\n") + 2]
            if index < 3:
                answers.append(big_answer(big, close))
            else:
                answers.append((PING_ANSWER + ("Connection: close\r\n" if close else "") + "\r\n",
                                b"PDF Viewer Server is Ready."))
            if close:
                break
        expect(received, answers)
        assert server.stop() == 0
        assert server.entries()[-1] == ("Info", "FOLIO: Execute OnShutdownHooks finish")


def descriptors(server):
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))


def test_a_client_that_stays_silent_is_let_go(server):
    """A client that keeps its side open after a closing answer and sends
    nothing more is not held for ever: the service closes its side once the
    client has been quiet for a few seconds."""
    before = descriptors(server)
    with open_client() as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + PING_1_1)
        expect(read_to_close(s), [(PING_ANSWER + "Connection: close\r\n\r\n", b"PDF Viewer Server is Ready.")])
        service.wait_until(lambda: descriptors(server) <= before)
        assert descriptors(server) == before
