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
