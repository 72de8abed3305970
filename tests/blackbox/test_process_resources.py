"""What the running process holds: documents too large for memory are refused without a descriptor
left behind or the process put at risk, every thread keeps the stop signals blocked for the one wait
that takes them, and standard descriptors closed at start are held by /dev/null."""

import os
import resource
import signal

import pytest

from service import HOME, Reader, Service, connect, get, wait_until

SANITIZED = os.environ.get("PDF_VIEWER_SANITIZED") == "1"
GIB = 1 << 30
READ_ERROR = b'{"message":"read file error"}'
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
UNSANITIZED = pytest.mark.skipif(SANITIZED, reason="AddressSanitizer maps terabytes of shadow memory, past any limit")


def descriptors(pid):
    return sorted(os.listdir(f"/proc/{pid}/fd"))


def limited(which, size):
    return lambda: resource.setrlimit(which, (size, size))


@pytest.mark.parametrize("size,limit", [
    # Sparse: tmpfs takes a terabyte file without holding its bytes, and no host can spare the memory.
    pytest.param(1 << 40, None, id="terabyte"),
    # Within what the host can spare, beyond what the process may map: the allocation itself fails.
    pytest.param(4 * GIB, limited(resource.RLIMIT_AS, 2 * GIB), id="address-space-limit", marks=UNSANITIZED),
    pytest.param(4 * GIB, limited(resource.RLIMIT_DATA, 2 * GIB), id="data-limit", marks=UNSANITIZED),
])
def test_document_too_large_for_memory(start, size, limit):
    """Answered 500 each time as a read that found no memory; the descriptors stay as they were, and the
    next request is served."""
    path = os.path.join(HOME, "huge.pdf")
    with open(path, "wb") as f:
        f.truncate(size)
    with open(os.path.join(HOME, "small.pdf"), "wb") as f:
        f.write(b"%PDF-1.4 small")
    server = start(preexec=limit)
    with connect() as c:
        reader = Reader(c)
        c.sendall(b"GET /api/read/small.pdf HTTP/1.1\r\nHost: x\r\n\r\n")
        assert reader.response().status == "HTTP/1.1 200 OK"
        before = descriptors(server.proc.pid)
        for _ in range(20):
            c.sendall(b"GET /api/read/huge.pdf HTTP/1.1\r\nHost: x\r\n\r\n")
            r = reader.response()
            assert (r.status, r.body) == ("HTTP/1.1 500 Internal Server Error", READ_ERROR)
        assert descriptors(server.proc.pid) == before
        c.sendall(b"GET /api/read/small.pdf HTTP/1.1\r\nHost: x\r\n\r\n")
        r = reader.response()
        assert (r.status, r.body) == ("HTTP/1.1 200 OK", b"%PDF-1.4 small")
    failed = f"读取文件失败： {path} read {path}: cannot allocate memory\n".encode()
    assert server.stdout_bytes().count(failed) == 20, server.stdout_bytes()[-400:]
    assert server.proc.poll() is None


def test_only_the_waiting_thread_takes_the_stop_signals(server):
    """Every thread but the main one blocks the stop signals; the main one waits for them (the wait
    unblocks them while it lasts) and takes them."""
    # A read and a static file, so that the threads started on first use are there too.
    get("/api/read/none"), get("/none.js")
    pid = server.proc.pid
    tasks = os.listdir(f"/proc/{pid}/task")
    assert len(tasks) > 3
    taking = []
    for task in tasks:
        with open(f"/proc/{pid}/task/{task}/status") as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        blocked = int(status["SigBlk"], 16)
        if any(not blocked & (1 << (s - 1)) for s in STOPS):
            taking.append(int(task))
    assert taking == [pid]
    assert server.stop(signal.SIGHUP) == 0
    assert ("Info", "FOLIO: Received signal: hangup") in server.entries()


def test_stop_signal_pending_at_start_ends_the_process(roots):
    """A stop signal that arrives before serving is set up has its default effect, with no stop."""

    def pending_sigterm():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        os.kill(os.getpid(), signal.SIGTERM)

    s = Service(preexec=pending_sigterm)
    try:
        assert s.proc.wait(10) == -signal.SIGTERM
        assert not [m for _, m in s.entries() if m.startswith("FOLIO:")]
    finally:
        s.close()


@pytest.mark.parametrize("closed", [(1, 2), (0, 1, 2)])
def test_closed_standard_descriptors_are_held_by_dev_null(roots, closed):
    with open(os.path.join(HOME, "a.pdf"), "wb") as f:
        f.write(b"%PDF-1.4 a")
    s = Service(preexec=lambda: [os.close(fd) for fd in closed])
    try:
        def answers():  # standard error is gone: the probe tells when it listens
            assert s.proc.poll() is None, "the service ended"
            try:
                return get("/ping")
            except ConnectionRefusedError:
                return None

        r = wait_until(answers)
        assert r is not None, "the service did not start"
        assert r.body == b"PDF Viewer Server is Ready."
        for fd in closed:
            assert os.readlink(f"/proc/{s.proc.pid}/fd/{fd}") == "/dev/null"
        r = get("/api/read/a.pdf")
        assert (r.status, r.body) == ("HTTP/1.1 200 OK", b"%PDF-1.4 a")
        assert s.stop() == 0
    finally:
        s.close()
