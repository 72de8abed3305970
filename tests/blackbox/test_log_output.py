"""Standard output and standard error when their readers stall or read
without waiting: the service goes on answering, stops in time, and every
line that gets out is whole. Also log entries that a request tries to forge,
and a .env that leads to a device."""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading

import pytest

from service import BIN, ENTRY, Reader, connect, get, wait_until

OPEN_LABEL = "收到网盘调用：".encode()
WARNING = ("Warn", "envfile 装载 .env 文件失败")
FINISH = "FOLIO: Execute OnShutdownHooks finish"


def answers_ping():
    try:
        return get("/ping").body == b"PDF Viewer Server is Ready."
    except OSError:
        return False


class Run:
    """The binary with its standard output and standard error on the given
    files or pipe ends, in a working directory of its own."""

    def __init__(self, stdout, stderr):
        self.cwd = tempfile.mkdtemp(prefix="viewer-")
        environment = {k: v for k, v in os.environ.items() if k != "dev"}
        self.proc = subprocess.Popen([BIN], cwd=self.cwd, env=environment, stdout=stdout, stderr=stderr,
                                     stdin=subprocess.DEVNULL)
        started = wait_until(lambda: self.proc.poll() is not None or answers_ping())
        assert started and self.proc.poll() is None, "the service did not start"

    def stop_within(self, seconds):
        """Sends SIGTERM and gives the exit status, or None when the process
        was still running `seconds` later."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.cwd, ignore_errors=True)


@pytest.fixture
def runs(roots):
    started = []

    def run(stdout, stderr):
        r = Run(stdout, stderr)
        started.append(r)
        return r

    yield run
    for r in started:
        r.close()


@pytest.fixture
def log_files():
    d = tempfile.mkdtemp(prefix="logs-")
    out = open(os.path.join(d, "stdout"), "w+b")
    err = open(os.path.join(d, "stderr"), "w+b")
    yield out, err
    out.close()
    err.close()
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def pipe():
    """A pipe's read and write ends."""
    ends = os.pipe()
    yield ends
    for end in ends:
        os.close(end)


def ask_in_turn(targets, status):
    """GET requests for `targets`, one after another on one connection; each must get `status`."""
    with connect() as s:
        reader = Reader(s)
        for target in targets:
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            assert reader.response().status == status


def pipe_is_full(write_end):
    p = select.poll()
    p.register(write_end, select.POLLOUT)
    return not p.poll(0)


def read_available(fd):
    data = b""
    os.set_blocking(fd, False)
    try:
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    except BlockingIOError:
        pass
    return data


def entries_of(data):
    return [(m.group(1), m.group(2)) for line in data.decode("utf-8", "replace").splitlines()
            if (m := ENTRY.match(line))]


def test_unread_standard_output_stalls_neither_answers_nor_the_stop(runs, log_files, pipe):
    out_read, out_write = pipe
    run = runs(out_write, log_files[1])
    # Each line is larger than the pipe, and all of them together larger than
    # the room the service keeps for a stalled reader.
    value = b"v" * 70_000
    ask_in_turn([b"/api/open?file=%d-%s" % (i, value) for i in range(40)], "HTTP/1.1 302 Found")
    assert pipe_is_full(out_write)
    assert answers_ping()
    assert run.stop_within(6) == 0
    assert entries_of(open(log_files[1].name, "rb").read())[-1] == ("Info", FINISH)


def test_unread_standard_error_stalls_neither_answers_nor_the_stop(runs, log_files, pipe):
    err_read, err_write = pipe
    run = runs(log_files[0], err_write)
    # Lines under the pipe's atomic size, so that those in the pipe are whole
    # even when the process ends while the writer waits.
    deep = b"/".join([b"n" * 200] * 7)
    ask_in_turn([b"/missing-%03d/%s" % (i, deep) for i in range(500)], "HTTP/1.1 404 Not Found")
    assert pipe_is_full(err_write)
    for _ in range(20):
        with connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nBad Header: 1\r\n\r\n")
            assert Reader(s).response().status == "HTTP/1.1 400 Bad Request"
    assert answers_ping()
    assert run.stop_within(6) == 0

    lines = read_available(err_read).split(b"\n")
    assert lines.pop() == b""  # the last line ends too
    numbers = []
    for line in lines:
        assert ENTRY.match(line.decode()), line[:200]
        if m := re.search(rb'Cannot open file="/varnok/pkg/content/static/missing-(\d+)/', line):
            assert line.endswith(b"/" + deep + b": no such file or directory"), line[-200:]
            numbers.append(int(m.group(1)))
    # The first lines, in their order, as many as the pipe took.
    assert numbers == list(range(len(numbers))) and len(numbers) > 5


def test_long_lines_reach_a_non_blocking_pipe_whole(runs, log_files, pipe):
    out_read, out_write = pipe
    os.set_blocking(out_write, False)
    run = runs(out_write, log_files[1])
    # More than the pipe holds, so that writes are cut short and refused until
    # this test reads; less than the room kept for a slow reader.
    values = [(b"%03d-" % i) + bytes([97 + i % 26]) * (4097 + 37 * i) for i in range(127)]
    ask_in_turn([b"/api/open?file=" + v for v in values], "HTTP/1.1 302 Found")
    assert pipe_is_full(out_write)
    expected = b"".join(OPEN_LABEL + b" " + v + b"\n" for v in values)
    received = bytearray()

    def read_all():
        while len(received) < len(expected):
            chunk = os.read(out_read, 1000)  # a slow reader: a little at a time
            if not chunk:
                return
            received.extend(chunk)

    reading = threading.Thread(target=read_all, daemon=True)
    reading.start()
    reading.join(20)
    assert bytes(received) == expected
    assert run.stop_within(6) == 0


FORGED = " 2099/01/01 00:00:00.000000 main.cpp:1: [Warn] forged"


@pytest.mark.parametrize("separator,quoted", [
    ("%0A", "\\n"),
    ("%0D", "\\r"),
    ("%0D%0A", "\\r\\n"),
    ("%1B[2K%0D", "\\x1b[2K\\r"),
])
def test_a_request_path_cannot_forge_a_log_entry(server, separator, quoted):
    target = "/x" + separator + FORGED[1:].replace(" ", "%20")
    # The entry is out before the answer: standard error is a file here.
    assert get(target).status == "HTTP/1.1 404 Not Found"
    err = server.stderr_bytes()
    # No control byte but the line feed that ends each entry.
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", err), err
    assert not [line for line in err.split(b"\n") if line.startswith(b"2099/")]
    path = '"/varnok/pkg/content/static/x' + quoted + FORGED[1:] + '"'
    error = '"open /varnok/pkg/content/static/x' + quoted + FORGED[1:] + ': no such file or directory"'
    assert ("Error", f"FOLIO: Cannot open file={path}, error={error}") in server.entries()


def test_texts_without_control_bytes_are_logged_unchanged(server):
    assert get("/x%20%22quoted%22%5C").status == "HTTP/1.1 404 Not Found"
    assert ("Error", 'FOLIO: Cannot open file="/varnok/pkg/content/static/x \\"quoted\\"\\\\", '
                     'error=open /varnok/pkg/content/static/x "quoted"\\: no such file or directory') \
        in server.entries()


def link_env(target):
    def link():
        if target == "fifo":
            os.mkfifo(".env")
        else:
            os.symlink(target, ".env")
    return link


@pytest.mark.parametrize("target,env,dev,warned", [
    ("/dev/null", {"dev": "true"}, True, False),
    ("/dev/null", {}, False, False),
    ("/dev/zero", {"dev": "true"}, False, True),
    ("fifo", {"dev": "true"}, False, True),
])
def test_env_file_on_a_device(start, target, env, dev, warned):
    s = start(env=env, preexec=link_env(target))
    entries = s.entries()
    assert (WARNING in entries) == warned
    assert any(level == "Debug" for level, _ in entries) == dev
    assert ("Info", "FOLIO: HTTP server listening on address=[::]:8888") in entries
