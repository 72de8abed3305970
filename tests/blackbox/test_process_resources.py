"""What the running process holds: documents too large for memory are refused without a descriptor
left behind or the process put at risk."""

import os
import resource

import pytest

from service import HOME, Reader, connect

SANITIZED = os.environ.get("PDF_VIEWER_SANITIZED") == "1"
GIB = 1 << 30
READ_ERROR = b'{"message":"read file error"}'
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
