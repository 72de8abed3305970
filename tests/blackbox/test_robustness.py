"""The service under load and under faults: a short soak, clients that vanish
in the middle of a chunked body, documents that change while they are read,
special files below both roots, and a stop signal under load."""

import asyncio
import json
import os
import random
import signal
import socket
import stat
import struct
import sys
import threading
import time

import pytest

from service import HOME, STATIC, Reader, connect, get, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import soak  # noqa: E402

SANITIZED = os.environ.get("PDF_VIEWER_SANITIZED") == "1"
PING = b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
READ_ERROR = b'{"message":"read file error"}'


def alive(server):
    """The process runs and answers a probe on a new connection."""
    assert server.proc.poll() is None, "the service ended: " + server.stderr()[-2000:]
    assert get("/ping").body == b"PDF Viewer Server is Ready."


def open_descriptors(server):
    fds = f"/proc/{server.proc.pid}/fd"
    targets = []
    for fd in os.listdir(fds):
        try:
            targets.append(os.readlink(os.path.join(fds, fd)))
        except FileNotFoundError:
            pass
    return targets


def done_with_connections(server):
    """Waits until the service has closed every connection (and so logged what it had to), or has ended."""
    def done():
        try:
            return server.proc.poll() is not None or server.connections() == 0
        except OSError:
            return True

    wait_until(done)


def reset_once_accepted(server, c):
    """Resets the connection `c`, the only one, once the service has accepted it."""
    assert wait_until(lambda: server.connections() == 1), "the connection was not accepted"
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def test_short_soak(server):
    """Several hundred connections of mixed traffic and faults for about 20 s (scripts/soak runs it longer)."""
    result = soak.soak(server, seconds=20, concurrency=300, seed=random.randrange(100000), sanitized=SANITIZED)
    problems = result.pop("faults")
    print(json.dumps(result, indent=1, ensure_ascii=False))
    assert problems == [], "\n".join(problems[:30])


CHUNKED_HEAD = b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("sent", [
    b"",                 # the head alone
    b"5",                # in a size line
    b"5\r\n",            # before the data
    b"5\r\nhel",         # in the data
    b"5\r\nhello",       # before the data's line end
    b"5\r\nhello\r\n",   # between chunks
])
@pytest.mark.parametrize("how", ["close", "reset"])
def test_client_vanishing_in_a_chunked_body(server, sent, how):
    alive(server)
    done_with_connections(server)
    c = connect()
    c.sendall(CHUNKED_HEAD + sent)
    if how == "close":
        c.shutdown(socket.SHUT_WR)
        r = Reader(c).response()
        assert r.status == "HTTP/1.1 400 Bad Request" and r.body == b"Error when parsing request"
        c.close()
    else:
        time.sleep(0.05)  # what was sent arrives before the reset
        reset_once_accepted(server, c)
    done_with_connections(server)
    alive(server)


@pytest.mark.parametrize("sent", [CHUNKED_HEAD + b"5\r\nhe",
                                  b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhe"])
@pytest.mark.parametrize("dotenv", [None, "dev=true\n"])
def test_client_resetting_in_a_body_is_no_error(start, sent, dotenv):
    """A reset by the client is at most a debug line (development mode), wherever it comes."""
    server = start(dotenv=dotenv)
    alive(server)
    done_with_connections(server)
    c = connect()
    c.sendall(sent)
    time.sleep(0.05)  # what was sent arrives before the reset
    reset_once_accepted(server, c)
    done_with_connections(server)
    alive(server)
    lines = [(level, m) for level, m in server.entries() if "remoteAddr=" in m]
    assert [level for level, _ in lines] == (["Debug"] if dotenv else [])
    assert all("connection reset by peer" in m for _, m in lines)


def versions_of(name, sizes):
    return [soak.pattern(f"{name}-{size}", size) for size in sizes]


REPLACED = versions_of("replaced", [10_000, 300_000, 1_000_000, 2_500_000])
PREFIXED = soak.pattern("prefixed", 2_000_000)  # every version of a truncated file is a prefix of it


def replace_atomically(path, rng):
    data = rng.choice(REPLACED)
    with open(path + ".next", "wb") as f:
        f.write(data)
    os.replace(path + ".next", path)


def remove_and_restore(path, rng):
    os.unlink(path)
    time.sleep(rng.random() * 0.002)
    replace_atomically(path, rng)


def truncate_in_place(path, rng):
    """Puts a whole file in place, then cuts it shorter in place, step by step, at page boundaries. (A cut
    inside a page zeroes the page's tail, which a read racing the cut may see; so may a read racing a cut
    and a rewrite that grows the file again: both are the file system's doing.)"""
    size = rng.randrange(0, len(PREFIXED))
    with open(path + ".next", "wb") as f:
        f.write(PREFIXED[:size])
    os.replace(path + ".next", path)
    with open(path, "r+b") as f:
        while size > 0:
            size = rng.randrange(0, size) // 4096 * 4096
            f.truncate(size)


def whole_version(body):
    return any(body == v for v in REPLACED)


def prefix(body):
    return PREFIXED.startswith(body)


@pytest.mark.parametrize("change,answers,consistent", [
    (replace_atomically, {200}, whole_version),
    (remove_and_restore, {200, 500}, whole_version),
    (truncate_in_place, {200}, prefix),
])
def test_document_changing_while_it_is_read(server, change, answers, consistent):
    """Each read is one whole-file read: its answer is a whole version of the file (or, for a file
    truncated in place, the bytes found up to its end at that moment), or 500; never a broken answer."""
    path = os.path.join(HOME, "moving.pdf")
    with open(path, "wb") as f:
        f.write(REPLACED[0] if consistent is whole_version else PREFIXED[:1000])
    stop = threading.Event()
    rng = random.Random(7)

    def writer():
        while not stop.is_set():
            change(path, rng)

    statuses = []
    problems = []

    def reader():
        with connect(timeout=30) as s:
            reader = Reader(s)
            while not stop.is_set():
                s.sendall(b"GET /api/read/moving.pdf HTTP/1.1\r\nHost: x\r\n\r\n")
                r = reader.response()
                code = int(r.status.split()[1])
                statuses.append((code, len(r.body)))
                if code not in answers:
                    problems.append(r.status)
                elif code == 500 and r.body != READ_ERROR:
                    problems.append(f"500 with {r.body[:60]!r}")
                elif code == 200 and not consistent(r.body):
                    problems.append(f"200 with {len(r.body)} bytes that the file never held")

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    time.sleep(3)  # the least time the file changes under the readers
    wait_until(lambda: len({size for code, size in statuses if code == 200}) >= 2)
    stop.set()
    for t in threads:
        t.join(60)
    assert problems == []
    assert len({size for code, size in statuses if code == 200}) >= 2, "the readers never saw the file change"
    alive(server)


def fed_fifo(path):
    """A named pipe that a writer holds open with bytes waiting in it."""
    os.mkfifo(path)
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"\0" * 65536)
    except BlockingIOError:
        pass
    return fd


def zero_device(path):
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))  # the numbers of /dev/zero


def link_to_zero(path):
    os.symlink("/dev/zero", path)


def bound_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen()
    return s


@pytest.mark.parametrize("make", [fed_fifo, zero_device, link_to_zero, bound_socket])
@pytest.mark.parametrize("target,status,body", [
    ("/api/read/special", "500 Internal Server Error", READ_ERROR),
    ("/special.js", "404 Not Found", b"Cannot open requested path"),
])
def test_special_file_neither_blocks_nor_streams(server, make, target, status, body):
    directory = HOME if target.startswith("/api/read/") else STATIC
    path = os.path.join(directory, "special" + ("" if directory == HOME else ".js"))
    held = make(path)
    get("/api/read/none"), get("/none.js")  # what the first requests start is there before the count
    before = soak.figures(server.proc.pid)
    try:
        answers = []

        def ask():
            for method in ["GET"] if directory == HOME else ["GET", "HEAD"]:
                answers.append((method, get(target, method=method)))

        t = threading.Thread(target=ask)
        t.start()
        with connect() as probe:  # another connection is served meanwhile
            reader = Reader(probe)
            for _ in range(20):
                probe.sendall(PING)
                assert reader.response().status == "HTTP/1.1 200 OK"
        t.join(30)
        assert not t.is_alive(), "the request for the special file got no end"
        for method, r in answers:
            assert r.status == "HTTP/1.1 " + status
            assert r.body == (body if method == "GET" else b"")
        assert soak.settle(server.proc.pid, before, 10)["fds"] <= before["fds"]
        assert not [p for p in open_descriptors(server) if p in (path, "/dev/zero")]
    finally:
        if isinstance(held, int):
            os.close(held)
        elif held is not None:
            held.close()
    alive(server)


def test_stop_signal_under_load(server):
    """SIGTERM while a hundred clients read documents and static files, a fifth of them slowly: every
    answer that has begun arrives whole, the stop ends within its 5 s, and the exit status is 0."""
    docs, static = soak.prepare_files()
    catalog = soak.Catalog(docs, static)
    counts = {"whole": 0, "refused": 0, "closed before an answer": 0}
    cut = []

    async def client(index, stopping):
        rng = random.Random(index)
        slow = index % 5 == 0
        while True:  # after the stop began, until the service refuses the connection
            try:
                conn = await soak.Conn.open(rcvbuf=16 * 1024 if slow else None)
            except (ConnectionRefusedError, ConnectionResetError):  # reset: still in the backlog as the listener closed
                counts["refused"] += 1
                return
            try:
                while True:
                    req = catalog.read_request("docs/report.pdf") if slow else catalog.draw(rng)
                    try:
                        await conn.send(req.raw)
                        status, headers = await conn.head()
                    except (EOFError, ConnectionError):
                        counts["closed before an answer"] += 1
                        break
                    r = soak.Response(status, headers, b"")
                    try:
                        if not req.head_only:
                            r.body = await conn.body(int(r.get("Content-Length") or 0),
                                                     *((16 * 1024, 0.001) if slow else ()))
                        req.check(r)
                        counts["whole"] += 1
                    except (EOFError, ConnectionError, soak.Failure) as e:
                        cut.append(f"{req.raw[:40]!r}: {type(e).__name__} {e}")
                        break
                    if r.get("Connection") == "close":
                        break
            finally:
                conn.close()
            if not stopping.is_set():
                await asyncio.sleep(0)

    async def run():
        stopping = asyncio.Event()
        clients = [asyncio.create_task(client(i, stopping)) for i in range(100)]
        await asyncio.sleep(2)
        stopping.set()
        began = time.monotonic()
        server.signal(signal.SIGTERM)
        await asyncio.wait_for(asyncio.gather(*clients), 30)
        return began

    began = asyncio.run(run())
    assert server.stop() == 0
    took = time.monotonic() - began
    print(f"stop under load: {counts}, the stop took {took:.2f} s")
    assert cut == []
    assert counts["whole"] > 100
    assert took < 5 + 3, f"the stop took {took:.1f} s"
    assert server.entries()[-1] == ("Info", "FOLIO: Execute OnShutdownHooks finish")
    assert not [m for m in soak.SANITIZER_MARKS if m in server.stderr()]
