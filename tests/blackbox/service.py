"""Starting the real binary and talking raw HTTP to it.

The tests run inside private namespaces (scripts/blackbox), so the fixed
port 8888 is free and /varnok is an empty temporary folder."""

import os
import re
import shutil
import signal as signals
import socket
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get("PDF_VIEWER_BIN", os.path.join(os.path.dirname(__file__), "../../build/pdf-viewer-server"))
HOME = "/varnok/run/mnt/home"
STATIC = "/varnok/pkg/content/static"
PORT = 8888

ENTRY = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [\w.+-]+:\d+: \[(\w+)\] (.*)$")


# How long a test waits for what it looks for before it fails, in seconds: long,
# as a run on a busy machine or under a sanitizer is slow, and a passing test
# waits only as long as it takes.
DEADLINE = 20


def wait_until(condition, timeout=DEADLINE, interval=0.01):
    """Polls condition() until it gives a true value, which is returned; None
    once the deadline passes. Tests wait for what they look for this way, never
    for a fixed time, so that a busy or instrumented run only takes longer."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(interval)


def reset_roots():
    for d in (HOME, STATIC):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)


class Service:
    """One run of the binary in its own working directory."""

    def __init__(self, dotenv=None, env=None, files=None, preexec=None):
        self.cwd = tempfile.mkdtemp(prefix="viewer-")
        if dotenv is not None:
            with open(os.path.join(self.cwd, ".env"), "wb") as f:
                f.write(dotenv if isinstance(dotenv, bytes) else dotenv.encode())
        for name, data in (files or {}).items():
            path = os.path.join(self.cwd, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        environment = {k: v for k, v in os.environ.items() if k != "dev"}
        environment.update(env or {})
        self.out = open(os.path.join(self.cwd, "stdout"), "w+b")
        self.err = open(os.path.join(self.cwd, "stderr"), "w+b")
        self.proc = subprocess.Popen([BIN], cwd=self.cwd, env=environment, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, preexec_fn=preexec)
        self.returncode = None

    def wait_listening(self, timeout=DEADLINE):
        if not wait_until(lambda: self.listening() or self.proc.poll() is not None, timeout):
            raise AssertionError("service did not start: " + self.stderr())
        if not self.listening():
            raise AssertionError("service ended early: " + self.stderr())

    def listening(self):
        return b"HTTP server listening on address=" in self.stderr_bytes()

    def wait_entry(self, wanted, timeout=DEADLINE):
        """Waits until a log entry (level tag, message) satisfies wanted and
        returns the entries then; AssertionError with the log if none does."""
        def matching():
            entries = self.entries()
            return entries if any(wanted(e) for e in entries) else None

        found = wait_until(matching, timeout)
        if not found:
            raise AssertionError("no such log entry in: " + self.stderr())
        return found

    def stdout_bytes(self):
        with open(self.out.name, "rb") as f:
            return f.read()

    def stderr_bytes(self):
        with open(self.err.name, "rb") as f:
            return f.read()

    def stderr(self):
        return self.stderr_bytes().decode("utf-8", "replace")

    def entries(self):
        """The log entries as (level tag, message) pairs; continuation lines are left out."""
        result = []
        for line in self.stderr().splitlines():
            m = ENTRY.match(line)
            if m:
                result.append((m.group(1), m.group(2)))
        return result

    def connections(self):
        """How many TCP connections the process holds open (its listening
        sockets left out): a connection leaves once the service has closed it."""
        sockets = set()
        fds = f"/proc/{self.proc.pid}/fd"
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except FileNotFoundError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[8:-1])
        count = 0
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{self.proc.pid}/net/{table}") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    count += fields[9] in sockets and fields[3] != "0A"  # 0A: listening
        return count

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signals.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.returncode = self.proc.wait()
        return self.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.cwd, ignore_errors=True)


def connect(timeout=DEADLINE):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader:
    """Reads responses from a socket, one after another."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = lines[0].decode()
        headers = []
        for line in lines[1:]:
            name, value = line.decode("latin-1").split(": ", 1)
            headers.append((name, value))
        return status, headers

    def body(self, length):
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return body

    def response(self, head_only=False):
        status, headers = self.head()
        length = int(dict(headers).get("Content-Length", "0"))
        body = b"" if head_only else self.body(length)
        return Response(status, headers, body)

    def closed(self, timeout=DEADLINE):
        """True when the peer closes the connection with nothing more sent."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return self.buf == b""
                self.buf += data
        except (ConnectionResetError, BrokenPipeError):
            return True


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def names(self):
        return [n for n, _ in self.headers]

    def get(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None


def exchange(raw, head_only=False):
    """Sends raw request bytes on a new connection and reads one response."""
    with connect() as s:
        s.sendall(raw)
        return Reader(s).response(head_only=head_only)


def get(target, headers=(), version="HTTP/1.1", method="GET", head_only=None):
    lines = [f"{method} {target} {version}", "Host: localhost"] + list(headers)
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")
    return exchange(raw, head_only=method == "HEAD" if head_only is None else head_only)


# The tables of HTTP examples in tests/examples, which the unit tests play
# against the in-process service too. The format is in tests/examples/README.md.

EXAMPLES = os.path.join(os.path.dirname(__file__), "../examples")
_ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "0": b"\0", "\\": b"\\"}
_TEXT_NAME = re.compile(r"\{([A-Z0-9_]+)\}")
_LOG_LEVELS = ("Warn", "Error", "Fatal")


def _unescape(text, where):
    out = bytearray()
    raw = text.encode()
    i = 0
    while i < len(raw):
        c = raw[i:i + 1]
        i += 1
        if c != b"\\":
            out += c
            continue
        e = raw[i:i + 1].decode()
        i += 1
        if e in _ESCAPES:
            out += _ESCAPES[e]
        elif e == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", raw[i:i + 2].decode("latin-1")):
            out.append(int(raw[i:i + 2], 16))
            i += 2
        else:
            raise ValueError(f"{where}: bad escape \\{e}")
    return bytes(out)


class Example:
    def __init__(self, where, request):
        self.where = where
        self.request = request
        self.answer = b""
        self.output = b""
        self.log = []

    def __str__(self):
        """The test id: where it is written and its request line."""
        line = self.request.split(b"\r\n", 1)[0].decode("utf-8", "backslashreplace")
        return f"{self.where} {line}"


class ExampleTable:
    def __init__(self, name):
        self.fixture = []  # (kind, name, bytes): kind is "home", "link" or "static"
        self.examples = []
        self._texts = {}
        for file in ("common", name):
            self._read(file + ".txt")

    def _value(self, text, where):
        def expand(m):
            if m.group(1) not in self._texts:
                raise ValueError(f"{where}: no text named {m.group(1)}")
            return self._texts[m.group(1)]
        return _TEXT_NAME.sub(expand, text)

    def _read(self, file):
        with open(os.path.join(EXAMPLES, file), encoding="utf-8") as f:
            for number, line in enumerate(f.read().split("\n"), 1):
                where = f"{file}:{number}"
                if not line or line.startswith("#"):
                    continue
                key, _, rest = line.partition(" ")
                if key in ("home", "link", "static"):
                    name, _, rest = rest.partition(" ")
                    self.fixture.append((key, _unescape(name, where), _unescape(self._value(rest, where), where)))
                elif key == "let":
                    name, _, rest = rest.partition(" ")
                    self._texts[name] = self._value(rest, where)
                elif key == "send":
                    self.examples.append(Example(where, _unescape(self._value(rest, where), where)))
                elif not self.examples:
                    raise ValueError(f"{where}: {key!r} before the first send")
                elif key == "answer":
                    self.examples[-1].answer += _unescape(self._value(rest, where), where)
                elif key == "output":
                    self.examples[-1].output += _unescape(self._value(rest, where), where)
                elif key == "log":
                    self.examples[-1].log.append(_unescape(self._value(rest, where), where).decode())
                else:
                    raise ValueError(f"{where}: unknown line {key!r}")

    def make_fixture(self):
        for kind, name, data in self.fixture:
            path = os.path.join(STATIC if kind == "static" else HOME, os.fsdecode(name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if kind == "link":
                os.symlink(os.fsdecode(data), path)
                continue
            with open(path, "wb") as f:
                f.write(data)
            if kind == "static":
                os.utime(path, (EXAMPLES_MODIFIED, EXAMPLES_MODIFIED))


EXAMPLES_MODIFIED = 1741079107  # Tue, 04 Mar 2025 09:05:07 GMT
_DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")


def _answer(sock, bodyless):
    """One answer's bytes as they came: the head, and unless `bodyless` the
    body that Content-Length announces."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[:end + 2])
            if bodyless or data.startswith(b"HTTP/1.1 304") or length is None:
                return data
            if len(data) >= end + 4 + int(length.group(1)):
                return data
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


PROBE = b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"


def play(service, example):
    """Sends the example's request on a new connection and checks the whole
    answer (the Date masked when it has the IMF-fixdate form), the lines on
    standard output and the log entries at warn and above that it caused.
    Unless the answer closes the connection, a readiness probe follows on it,
    whose answer must come next: so the answer carried exactly the body it
    announced, and the connection stayed usable."""
    output_before = len(service.stdout_bytes())
    entries_before = len(service.entries())
    with connect() as s:
        s.sendall(example.request)
        answer = _answer(s, bodyless=example.request.startswith(b"HEAD "))
        output = service.stdout_bytes()[output_before:]
        entries = service.entries()[entries_before:]
        probe = None
        if b"\r\nConnection: close\r\n" not in answer:
            s.sendall(PROBE)
            probe = Reader(s).response()
    assert _DATE.sub(b"\r\nDate: <date>\r\n", answer, count=1) == example.answer
    assert output == example.output.replace(b"<home>", HOME.encode())
    assert [f"[{level}] {message}" for level, message in entries if level in _LOG_LEVELS] == [
        entry.replace("<static>", STATIC) for entry in example.log]
    if probe is not None:
        assert (probe.status, probe.body) == ("HTTP/1.1 200 OK", b"PDF Viewer Server is Ready.")


def serve_examples(table):
    """The binary, started on the roots that `table` needs; for a fixture
    that the examples of one table share."""
    reset_roots()
    table.make_fixture()
    service = Service()
    try:
        service.wait_listening()
        yield service
    finally:
        service.close()


def example_tests(name):
    """A test class that plays each example of tests/examples/<name>.txt on
    one run of the binary; assign it to a name that starts with "Test"."""
    table = ExampleTable(name)

    class Examples:
        @pytest.fixture(scope="class")
        def service(self):
            yield from serve_examples(table)

        @pytest.mark.parametrize("example", table.examples, ids=str)
        def test_example(self, service, example):
            play(service, example)

    return Examples
