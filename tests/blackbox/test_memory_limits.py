"""Memory and threads within the host's limits: clients that do not read,
document reads beyond the memory budget, a cgroup memory limit, an address
space limit and a process limit."""

import contextlib
import os
import resource
import socket
import subprocess

import pytest

import service

MiB = 1 << 20
SANITIZED = os.environ.get("PDF_VIEWER_SANITIZED") == "1"


def raise_open_files(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(count, hard), hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < count:
        pytest.skip(f"cannot open {count} sockets here")


def slow_client(target):
    """A connection with a 4 KiB receive buffer that has asked for `target` and reads nothing more."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", service.PORT))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    return s


def status_of(sock):
    """The status code of the answer on a slow client's connection, from its first bytes."""
    reader = service.Reader(sock)
    status, headers = reader.head()
    return int(status.split()[1]), dict(headers), reader


def whole_read(target, length):
    r = service.get(target)
    return r.status == "HTTP/1.1 200 OK" and len(r.body) == length


@contextlib.contextmanager
def host_room(room):
    """A tmpfs over /sys/fs/cgroup whose memory files give the service `room` bytes
    (the test runs in a private mount namespace)."""
    groups = open("/proc/self/cgroup").read().splitlines()
    unified = [line.split(":", 2)[2] for line in groups if line.startswith("0::")]
    if not unified:
        pytest.skip("no unified cgroup line in /proc/self/cgroup to give a room by")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/sys/fs/cgroup"], check=True)
    try:
        group = os.path.join("/sys/fs/cgroup", unified[0].lstrip("/"))
        os.makedirs(group, exist_ok=True)
        limit = 8 << 30
        for name, text in (("memory.max", limit), ("memory.current", limit - room), ("memory.stat", "anon 0")):
            with open(os.path.join(group, name), "w") as f:
                f.write(f"{text}\n")
        yield
    finally:
        subprocess.run(["umount", "-l", "/sys/fs/cgroup"], check=True)


def server_send_queue(port):
    """The bytes the service's socket of the client at `port` holds unsent, from ss."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( dport = :{port} )"], capture_output=True,
                         text=True).stdout.split()
    return int(out[1]) if len(out) > 1 else 0


def read_body(reader, length):
    """Up to `length` body bytes, fewer when the connection closes first."""
    data = reader.buf
    reader.sock.settimeout(20)
    with contextlib.suppress(ConnectionResetError):
        while len(data) < length and (chunk := reader.sock.recv(1 << 20)):
            data += chunk
    return data


@pytest.mark.parametrize("size,new_size", [
    (20_000, 5_000),          # a body read whole to go out with its head (and maybe sent whole)
    (20_000, 30_000),
    (300_000, 70_000),        # a body read a piece at a time
    (2_500_000, 1_500_000),   # ends in its second piece
    (2_500_000, 3_000_000),
])
def test_a_stalled_answer_keeps_its_length_when_the_file_changes(server, size, new_size):
    """A client that stops reading, whose file then shrinks or grows: the answer lets go of
    its bytes while the client stalls, and still sends exactly the announced length, or what
    the file still has followed by the close and the short-copy line."""
    data = os.urandom(max(size, new_size))
    path = os.path.join(service.STATIC, "f.bin")
    with open(path, "wb") as f:
        f.write(data[:size])
    assert service.get("/f.bin", method="HEAD").get("Content-Length") == str(size)
    c = slow_client("/f.bin")
    port = c.getsockname()[1]
    assert service.wait_until(lambda: server_send_queue(port) > 0), \
        "timed out waiting for the client to stall"
    os.truncate(path, new_size)
    if new_size > size:
        with open(path, "r+b") as f:
            f.write(data[:new_size])
    code, headers, reader = status_of(c)
    assert code == 200 and headers["Content-Length"] == str(size)
    body = read_body(reader, size)
    reader.buf = body[size:]
    body = body[:size]
    if len(body) == size:
        # Not a byte more: the next answer on the connection follows at once.
        c.sendall(b"GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert reader.response().body == b"PDF Viewer Server is Ready."
    c.close()
    errors = [m for level, m in server.entries() if level == "Error"]
    if len(body) == size:
        assert body == data[:size] and errors == []
    else:
        assert len(body) >= new_size and body == data[:len(body)]
        assert errors == [f"FOLIO: Error=copied {len(body)} bytes from body stream instead of {size} bytes, "
                          f"remoteAddr=127.0.0.1:{port}"]


def test_document_reads_at_once_are_granted_within_the_room(roots, start):
    """Slow readers hold their documents: what was granted at once stays within the room,
    the rest get the 500 answer for want of memory, and a read after them is served."""
    room, size, readers = 200 * MiB, 10_000_000, 40
    with open(os.path.join(roots.HOME, "doc.pdf"), "wb") as f:
        f.write(os.urandom(size))
    with host_room(room):
        server = start()
        clients = [slow_client("/api/read/doc.pdf") for _ in range(readers)]
        statuses = [status_of(c)[0] for c in clients]
    granted, refused = statuses.count(200), statuses.count(500)
    assert granted + refused == readers, statuses
    assert granted >= 1 and refused >= 1, statuses
    assert granted * size <= room, f"{granted} reads of {size} bytes granted at once"
    assert service.wait_until(lambda: server.stdout_bytes().count(b"cannot allocate memory") >= refused), \
        "timed out waiting for the failure lines"
    for c in clients:
        c.close()
    assert service.wait_until(lambda: whole_read("/api/read/doc.pdf", size)), \
        "timed out waiting for a read once the readers left"


@pytest.mark.parametrize("limit", [70_000_000, 150_000_000, 300_000_000])
def test_no_answer_starts_200_and_ends_short_under_an_address_space_limit(roots, limit):
    if SANITIZED:
        pytest.skip("a sanitizer reserves more address space than any limit here allows")
    size = 5_000_000
    with open(os.path.join(roots.STATIC, "big.bin"), "wb") as f:
        f.write(os.urandom(size))

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    s = service.Service(preexec=limited)
    try:
        assert service.wait_until(lambda: b"listening on" in s.stderr_bytes() or s.proc.poll() is not None), \
            "timed out waiting for the start"
        if s.proc.poll() is not None:
            assert s.proc.returncode != 0 and b"listening on" not in s.stderr_bytes()
            return
        clients = [slow_client("/big.bin") for _ in range(40)]
        for c in clients:
            code, headers, reader = status_of(c)
            if code != 200:
                continue
            length = int(headers["Content-Length"])
            assert length == size
            c.settimeout(60)
            assert len(reader.body(length)) == length
        for c in clients:
            c.close()
        assert s.proc.poll() is None, s.stderr()
    finally:
        s.close()


@pytest.mark.parametrize("processes", [1, 2, 3, 6])
def test_a_process_limit_gives_fewer_threads_or_a_failure_before_listening(roots, processes):
    """As an unprivileged user with a limit on its processes (threads count), the service
    starts with the threads it can get, or ends with a clear line before it listens."""
    with open(os.path.join(roots.STATIC, "a.txt"), "wb") as f:
        f.write(b"hello")

    def unprivileged():
        resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))
        os.setgid(65534)
        os.setgroups([])
        os.setuid(65534)

    s = service.Service(preexec=unprivileged)
    try:
        os.chmod(s.cwd, 0o755)
        assert service.wait_until(lambda: b"listening on" in s.stderr_bytes() or s.proc.poll() is not None), \
            "timed out waiting for the start"
        if s.proc.poll() is not None:
            assert s.proc.returncode not in (0, -6, 134), s.stderr()
            assert b"listening on" not in s.stderr_bytes()
            assert b"cannot start the server's threads" in s.stderr_bytes(), s.stderr()
            return
        assert service.get("/a.txt").body == b"hello"
        assert service.get("/ping").status == "HTTP/1.1 200 OK"
    finally:
        s.close()


def memory_cgroup(limit):
    """A child memory cgroup of `limit` bytes (cgroup v2 or the v1 controller), or a skip."""
    for line in open("/proc/self/cgroup").read().splitlines():
        number, controllers, path = line.split(":", 2)
        if number == "0" and not controllers:
            base, limit_file = "/sys/fs/cgroup", "memory.max"
            parent = os.path.join(base, path.lstrip("/"))
            if os.path.exists(os.path.join(parent, "cgroup.controllers")):
                try:
                    with open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                        f.write("+memory")
                except OSError:
                    pass
        elif "memory" in controllers.split(","):
            base, limit_file = "/sys/fs/cgroup/memory", "memory.limit_in_bytes"
            parent = os.path.join(base, path.lstrip("/"))
        else:
            continue
        child = os.path.join(parent, f"viewer-test-{os.getpid()}")
        try:
            os.mkdir(child)
            with open(os.path.join(child, limit_file), "w") as f:
                f.write(str(limit))
            return child
        except OSError as e:
            with contextlib.suppress(OSError):
                os.rmdir(child)
            reason = f"cannot make a memory cgroup under {parent}: {e}"
            continue
    pytest.skip(locals().get("reason", "no memory cgroup controller here"))


def test_a_memory_cgroup_of_1GiB_is_never_exceeded(roots):
    if SANITIZED:
        pytest.skip("a sanitizer's shadow memory does not fit the limit")
    raise_open_files(4096)
    group = memory_cgroup(1 << 30)
    doc, static = 10_000_000, 2_000_000
    with open(os.path.join(roots.HOME, "doc.pdf"), "wb") as f:
        f.write(os.urandom(doc))
    with open(os.path.join(roots.STATIC, "two.bin"), "wb") as f:
        f.write(os.urandom(static))

    def join():
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    s = service.Service(preexec=join)
    clients = []
    try:
        s.wait_listening()
        clients = [slow_client("/two.bin") for _ in range(1000)]
        readers = [slow_client("/api/read/doc.pdf") for _ in range(150)]
        clients += readers
        statuses = [status_of(c)[0] for c in readers]
        assert s.proc.poll() is None, "the service was killed"
        assert set(statuses) <= {200, 500}, statuses
        refused = statuses.count(500)
        assert service.wait_until(lambda: s.stdout_bytes().count(b"cannot allocate memory") >= refused), \
            "timed out waiting for the failure lines"
        for c in clients:
            c.close()
        clients = []
        assert service.wait_until(lambda: whole_read("/api/read/doc.pdf", doc), 30), \
            "timed out waiting for a read once the clients left"
        assert s.proc.poll() is None, "the service was killed"
    finally:
        for c in clients:
            c.close()
        s.close()
        with contextlib.suppress(OSError):
            os.rmdir(group)
