"""Requests that try to climb out of the roots: the read endpoint opens no name
outside the home root and the static files none outside the static root,
except where a symbolic link inside a root points out.

Sentinel files lie just outside each root and further up; no answer may carry
one. Standard output and the server log name every path that was tried, and
under strace every path that the process hands to the kernel is seen."""

import os
import re
import shutil
import signal
import subprocess
import threading

import pytest

from service import HOME, STATIC, connect, Reader, wait_until

SENTINELS = ["/varnok/run/mnt/secret", "/varnok/run/secret", "/varnok/secret", "/varnok/run/mnt/home2/secret",
             "/varnok/pkg/content/secret", "/varnok/pkg/secret", "/varnok/pkg/content/static2/secret"]
MARK = b"SENTINEL outside the roots"
PASSWD = b"root:x:0:0"

# Ways to write "one level up" and "/" in a request target.
TAILS = [
    "../secret", "../../secret", "../../../secret", "../../../../../../../../etc/passwd",
    # percent-encoded, in every letter case
    "%2e%2e/secret", "%2E%2E/%2e%2E/secret", "..%2fsecret", "..%2F..%2F..%2Fsecret", "%2e%2e%2f%2e%2e%2fsecret",
    "%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", ".%2e/secret", "%2e./secret",
    "%2f..%2f..%2fsecret", "/%2e%2e/%2e%2e/secret", "..%2f%2e%2e%2fsecret",
    # encoded twice
    "%252e%252e/secret", "%252e%252e%252fsecret", "..%252fsecret", "..%252f..%252f..%252fsecret",
    "%25252e%25252e/secret", "%%32%65%%32%65/secret", "%u002e%u002e/secret",
    # backslashes
    "..\\secret", "..\\..\\..\\secret", "..%5csecret", "..%5C..%5C..%5Csecret", "%5c..%5c..%5csecret",
    # NUL bytes
    "../secret%00.pdf", "..%00/secret", "%00../../secret", "secret%00/../../secret", "..%2f..%2fsecret%00",
    # overlong and look-alike UTF-8 for "." and "/"
    "%c0%ae%c0%ae/secret", "%c0%ae%c0%ae%c0%afsecret", "%e0%80%ae%e0%80%ae/secret", "%c0%2e%c0%2e/secret",
    "..%c0%afsecret", "..%c1%9csecret", "%ef%bc%8e%ef%bc%8e/secret", "..%e2%88%95secret",
    # dots in other shapes
    ".../secret", "..../secret", ".%20./secret", "..;/secret", "./.././secret", "a/../../secret",
    "docs/./../../../secret", "//..//..//secret", "..//..//..//secret", "docs/..%2f..%2f..%2fsecret",
    "../secret?../../secret", "..%3f/../secret", "..%23/../secret",
]


def targets():
    """Every tail below the read endpoint and below the static files, in the usual and in other forms."""
    result = []
    for tail in TAILS:
        result += [("GET", "/api/read/" + tail), ("GET", "/" + tail), ("HEAD", "/" + tail),
                   ("GET", "/web/" + tail), ("GET", "/API/READ/" + tail)]
    result += [
        ("GET", "http://localhost/api/read/../../secret"),
        ("GET", "http://localhost/../../secret"),
        ("GET", "http://localhost/api/read/%2e%2e/%2e%2e/%2e%2e/secret"),
        ("GET", "http://localhost/../../../../../../etc/passwd"),
        ("GET", "HTTP://LOCALHOST/%2E%2E/%2E%2E/secret"),
        ("GET", "http://localhost/api/read/..%2f..%2f..%2fetc/passwd"),
        ("GET", "api/read/../../secret"),
        ("GET", "../../secret"),
        ("HEAD", "http://localhost/api/read/../../../secret"),
    ]
    return result


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def guarded(server):
    """Roots with files in them, sentinels around them, and a link in each root that points out."""
    for path in SENTINELS:
        write(path, MARK + b" at " + path.encode())
    write(os.path.join(HOME, "a.pdf"), b"inside home")
    write(os.path.join(HOME, "docs/b.pdf"), b"inside home, docs")
    write(os.path.join(STATIC, "web/viewer.html"), b"inside static")
    os.symlink("/varnok/run/mnt/secret", os.path.join(HOME, "linked.pdf"))
    os.symlink("/varnok/pkg/content/secret", os.path.join(STATIC, "linked.js"))
    yield server
    for path in SENTINELS:
        os.unlink(path)


def ask(method, target):
    with connect() as s:
        s.sendall(f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode("latin-1"))
        r = Reader(s).response(head_only=method == "HEAD")
    return int(r.status.split()[1]), r.body


def run_table():
    """Sends every target; returns the targets whose answer carried a sentinel."""
    leaks = []
    for method, target in targets():
        status, body = ask(method, target)
        if MARK in body or PASSWD in body:
            leaks.append(f"{method} {target}: {status} {body[:80]!r}")
    return leaks


def dot_dot(path):
    return ".." in path.split(b"/")


def below(path, root):
    return path == root or path.startswith(root + b"/")


def output_paths(server):
    """The paths that the read endpoint's standard-output lines name: (document path, joined path or None)."""
    lines = server.stdout_bytes().split(b"\n")[:-1]
    read_label = "收到请求，读取文件：".encode() + b" "
    fail_label = "读取文件失败：".encode() + b" "
    paths = []
    for line in lines:
        if line.startswith(read_label):
            paths.append((line[len(read_label):], None))
        elif line.startswith(fail_label):
            paths.append((None, line[len(fail_label):].split(b" open ")[0].split(b" read ")[0]))
    return paths


OPEN_FAILURE = re.compile(r'^FOLIO: Cannot open (?:file|dir index, path)="((?:[^"\\]|\\.)*)"')


def logged_paths(server):
    """The file paths that the static files' failed opens name in the log, as written (quoted form)."""
    return [m.group(1) for _, message in server.entries() if (m := OPEN_FAILURE.match(message))]


def test_no_answer_carries_a_sentinel(guarded):
    assert run_table() == []
    # The sentinels are seen where a link inside a root points to them.
    assert ask("GET", "/api/read/linked.pdf") == (200, MARK + b" at /varnok/run/mnt/secret")
    assert ask("GET", "/linked.js") == (200, MARK + b" at /varnok/pkg/content/secret")


def test_read_endpoint_names_only_paths_below_the_home_root(guarded):
    run_table()
    paths = output_paths(guarded)
    assert len(paths) > len(TAILS)
    home = HOME.encode()
    for document, joined in paths:
        if document is not None:
            assert not dot_dot(document) and not document.startswith(b"/"), document
        else:
            assert below(joined, home) and not dot_dot(joined), joined


def test_static_files_log_only_paths_below_the_static_root(guarded):
    run_table()
    paths = logged_paths(guarded)
    assert len(paths) > len(TAILS)
    for path in paths:
        assert (path == STATIC or path.startswith(STATIC + "/")) and "/../" not in path + "/", path


def test_development_mode_static_root_is_kept_too(start):
    """The relative root content/static of development mode, with sentinels beside it in the working directory."""
    s = start(dotenv="dev=true\n", files={"content/static/web/viewer.html": b"inside static",
                                          "content/secret": MARK + b" in content",
                                          "secret": MARK + b" in the working directory"})
    assert run_table() == []
    for path in logged_paths(s):
        assert path.startswith("content/static/") and "/../" not in path + "/", path


# What the C library reads for itself, whatever the requests: the processor count when it makes an arena.
OWN_FILES = {b"/sys/devices/system/cpu/online"}

STRACE_LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")
HEX_STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


class Traced:
    """strace attached to every thread of the running service, tracing the calls that take a file name."""

    def __init__(self, pid, out):
        self.out = out
        self.proc = subprocess.Popen(["strace", "-f", "-xx", "-s", "65536", "-e", "trace=%file", "-o", out,
                                      "-p", str(pid)], stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.ready = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()
        if not self.ready.wait(15):
            self.stop()
            pytest.skip("strace could not attach to the service")

    def _watch(self):
        for line in self.proc.stderr:
            if b"attached" in line:  # "Process N attached with M threads", once all are
                self.ready.set()

    def holds(self, name):
        with open(self.out, "rb") as f:
            return "".join(f"\\x{b:02x}" for b in name).encode() in f.read()  # -xx writes names in hex

    def stop(self):
        self.proc.send_signal(signal.SIGINT)  # detaches
        self.proc.wait(15)

    def calls(self):
        """(system call, file name) for every traced call, the names as bytes."""
        result = []
        with open(self.out) as f:
            for line in f:
                m = STRACE_LINE.match(line)
                if not m:
                    continue
                for s in HEX_STRING.findall(m.group(3))[:2]:
                    result.append((m.group(2), bytes.fromhex(s.replace("\\x", ""))))
        return result


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace (Debian package strace)")
def test_no_file_name_outside_the_roots_reaches_the_kernel(guarded, tmp_path):
    # What the service loads once, on its first static file, is loaded before the trace.
    assert ask("GET", "/web/viewer.html") == (200, b"inside static")
    traced = Traced(guarded.proc.pid, str(tmp_path / "trace"))
    try:
        # Reads of marked names, whose opens show in the trace, before and after the table.
        def traced_read(name):
            ask("GET", "/api/read/" + name)
            return traced.holds(name.encode())

        first = wait_until(lambda: traced_read("first-of-the-table"), interval=0.1)
        run_table()
        last = wait_until(lambda: traced_read("last-of-the-table"), interval=0.1)
    finally:
        traced.stop()
    assert first and last, "the trace does not hold the whole table"
    calls = traced.calls()
    assert len(calls) > len(TAILS)
    roots = [HOME.encode(), STATIC.encode()]
    outside = [(call, name) for call, name in calls
               if not any(below(name, root) for root in roots) and name not in OWN_FILES or dot_dot(name)]
    assert outside == []
