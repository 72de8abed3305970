"""The static viewer files: answers, conditional requests, error answers with
their log lines, symbolic links, the open-file cache and files that change
while they are served."""

import os
import shutil
import socket
import threading
import time

import pytest

from service import PORT, STATIC, Reader, connect, example_tests, get, wait_until

MTIME = 1741079107.75  # a fractional second: announced as the whole second
LAST_MODIFIED = "Tue, 04 Mar 2025 09:05:07 GMT"
TEXT = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
OK_NAMES = ["Server", "Date", "Content-Type", "Content-Length", "Last-Modified"]
ERROR_NAMES = ["Date", "Content-Type", "Content-Length"]
PING = b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"

# Single requests for small files of the table's own static root, with their
# whole answers and log lines.
TestExamples = example_tests("static_files")


def put(name, data, mtime=MTIME):
    path = os.path.join(STATIC, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))
    return path


def request(method, target, headers=()):
    lines = [f"{method} {target} HTTP/1.1", "Host: localhost"] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")


def ask_then_ping(method, target, headers=()):
    """One request and a readiness probe after it on the same connection: the
    probe's answer only parses when the first answer carried exactly its
    announced body (none for HEAD) and left the connection open."""
    with connect() as s:
        s.sendall(request(method, target, headers) + PING)
        reader = Reader(s)
        r = reader.response(head_only=method == "HEAD")
        ping = reader.response()
    assert ping.status == "HTTP/1.1 200 OK" and ping.body == b"PDF Viewer Server is Ready."
    return r


def read_to_end(reader):
    data = reader.buf
    reader.sock.settimeout(10)
    try:
        while chunk := reader.sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def errors(service):
    return [m for level, m in service.entries() if level == "Error"]


def held_open(service, path):
    """The descriptors of the service that are open on the file `path` names
    now, or on a removed file once at that path when `path` ends in " (deleted)"."""
    fds = f"/proc/{service.proc.pid}/fd"
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, fd)) == path
        except FileNotFoundError:
            pass
    return count


VIEWER = b"<!DOCTYPE html>\n<title>viewer</title>\n" + b"<p>page</p>\n" * 2000  # more than 8 KiB
SCRIPT = b"'use strict';\nconsole.log(1);\n"
DOC = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"


@pytest.fixture
def viewer(server):
    put("web/viewer.html", VIEWER)
    put("build/pdf.js", SCRIPT)
    put("doc", DOC)
    put("empty", b"")
    put("报告.CSS", b"body{}")
    return server


# A body over 8 KiB, whose head leaves first; smaller files and their media
# types are in the table.
@pytest.mark.parametrize("target,headers,data,media_type", [
    ("/web/viewer.html", (), VIEWER, HTML),
    ("/web/viewer.html/", (), VIEWER, HTML),
    ("/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf", (), VIEWER, HTML),
    ("/web/viewer.html", ("Range: bytes=0-9", "Accept-Encoding: gzip", "If-None-Match: *"), VIEWER, HTML),
])
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_file_is_served(viewer, method, target, headers, data, media_type):
    r = ask_then_ping(method, target, headers)
    assert r.status == "HTTP/1.1 200 OK"
    assert r.names() == OK_NAMES
    assert r.get("Server") == "folio"
    assert r.get("Content-Type") == media_type
    assert r.get("Content-Length") == str(len(data))
    assert r.get("Last-Modified") == LAST_MODIFIED
    assert r.body == (data if method == "GET" else b"")
    assert errors(viewer) == []


def test_paths_with_trailing_slashes_share_one_entry(server):
    path = put("web/viewer.html", b"first")
    assert get("/web/viewer.html/").body == b"first"
    os.replace(put("web/next.html", b"second version", MTIME + 3600), path)
    for target in ["/web/viewer.html", "/web/viewer.html//", "/web//viewer.html/"]:
        r = get(target)
        assert (r.body, r.get("Last-Modified")) == (b"first", LAST_MODIFIED)
    assert held_open(server, path + " (deleted)") == 1


ROOT = STATIC


@pytest.fixture
def awkward(server):
    """A static root that holds the paths that cannot be served."""
    put("web/index.html", b"<p>index</p>")
    put("viewer.html", b"<p>viewer</p>")
    os.symlink("loop", os.path.join(STATIC, "loop"))
    os.mkfifo(os.path.join(STATIC, "pipe.js"))
    # Opens as a regular file, but reading its first bytes fails.
    os.symlink("/proc/self/mem", os.path.join(STATIC, "mem"))
    return server


# Files that cannot be read; the error answers that need no such file are in
# the table.
@pytest.mark.parametrize("methods,target,status,body,line", [
    (["GET"], "/loop", "404 Not Found", "Cannot open requested path",
     f'Cannot open file="{ROOT}/loop", error=open {ROOT}/loop: too many levels of symbolic links'),
    (["GET", "HEAD"], "/pipe.js", "404 Not Found", "Cannot open requested path",
     f'Cannot open file="{ROOT}/pipe.js", error=open {ROOT}/pipe.js: no such device or address'),
    (["GET", "HEAD"], "/mem", "404 Not Found", "Cannot open requested path",
     f'Cannot open file="{ROOT}/mem", error=cannot read header of the file "{ROOT}/mem": '
     f'read {ROOT}/mem: input/output error'),
])
def test_error_answers_and_their_log_lines(awkward, methods, target, status, body, line):
    for method in methods:
        r = ask_then_ping(method, target)
        assert r.status == "HTTP/1.1 " + status
        assert r.names() == ERROR_NAMES
        assert r.get("Content-Type") == TEXT
        assert r.get("Content-Length") == str(len(body))
        assert r.body == (body.encode() if method == "GET" else b"")
    # Nothing is kept for a failure: every request tries again and logs again.
    assert errors(awkward) == ["FOLIO: " + line] * len(methods)


def test_missing_file_is_served_once_it_exists(server):
    for _ in range(2):
        assert get("/late.js").status == "HTTP/1.1 404 Not Found"
    put("late.js", SCRIPT)
    r = get("/late.js")
    assert r.status == "HTTP/1.1 200 OK" and r.body == SCRIPT
    assert len(errors(server)) == 2


@pytest.mark.parametrize("dotenv,root", [(None, ROOT), ("dev=true\n", "content/static")])
def test_missing_static_root_answers_404(start, dotenv, root):
    shutil.rmtree(STATIC)
    s = start(dotenv=dotenv)
    requests = [("HEAD", "/", ""), ("GET", "/web/viewer.html", "/web/viewer.html"), ("HEAD", "/ping", "/ping")]
    for method, target, _ in requests:
        r = ask_then_ping(method, target)
        assert r.status == "HTTP/1.1 404 Not Found" and r.names() == ERROR_NAMES
    assert errors(s) == [f'FOLIO: Cannot open file="{root}{p}", error=open {root}{p}: no such file or directory'
                         for _, _, p in requests]


def test_development_mode_serves_below_the_working_directory(start):
    s = start(dotenv="dev=true\n", files={"content/static/web/viewer.html": VIEWER})
    r = get("/web/viewer.html")
    assert r.status == "HTTP/1.1 200 OK" and r.body == VIEWER
    r = get("/web", method="HEAD")
    assert r.status == "HTTP/1.1 403 Forbidden"
    assert errors(s) == ['FOLIO: Cannot open dir index, path="content/static/web", error=cannot access directory '
                         'without index page. Directory "content/static/web"']


@pytest.mark.parametrize("target,status,media_type,data", [
    ("/x.css", "200 OK", "text/css; charset=utf-8", b"bytes of y.txt"),
    ("/relative.js", "200 OK", "text/javascript; charset=utf-8", b"bytes of y.txt"),
    ("/linked/page.html", "200 OK", HTML, b"<p>outside</p>"),
    ("/linked", "403 Forbidden", TEXT, b"Directory index is forbidden"),
    ("/dangling.js", "404 Not Found", TEXT, b"Cannot open requested path"),
])
def test_symbolic_links_out_of_the_root_are_followed(server, target, status, media_type, data):
    outside = "/varnok/outside"
    shutil.rmtree(outside, ignore_errors=True)
    os.makedirs(outside + "/dir")
    with open(outside + "/y.txt", "wb") as f:
        f.write(b"bytes of y.txt")
    with open(outside + "/dir/page.html", "wb") as f:
        f.write(b"<p>outside</p>")
    os.symlink(outside + "/y.txt", STATIC + "/x.css")
    os.symlink("../../../outside/y.txt", STATIC + "/relative.js")
    os.symlink(outside + "/dir", STATIC + "/linked")
    os.symlink(outside + "/none", STATIC + "/dangling.js")
    r = get(target)
    assert r.status == "HTTP/1.1 " + status
    assert r.get("Content-Type") == media_type and r.body == data


def test_simultaneous_first_requests_share_one_entry(server):
    data = os.urandom(300_000)
    path = put("build/pdf.worker.js", data)
    count = 16
    ready = threading.Barrier(count)
    answers = []

    def fetch():
        with connect(timeout=30) as s:
            ready.wait()
            s.sendall(request("GET", "/build/pdf.worker.js"))
            answers.append(Reader(s).response())

    threads = [threading.Thread(target=fetch) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(answers) == count
    assert all(r.status == "HTTP/1.1 200 OK" and r.body == data for r in answers)
    assert held_open(server, path) == 1


@pytest.mark.parametrize("size,new_size", [
    (5000, 1234),       # a body sent with its head
    (300_000, 70_001),  # a body sent after its head
    (300_000, 0),
    (2_500_000, 1_500_000),  # ends in the second of the pieces it goes out in
])
def test_file_that_shrinks_ends_the_connection(server, size, new_size):
    data = os.urandom(size)
    path = put("viewer.js", data)
    assert get("/viewer.js", method="HEAD").get("Content-Length") == str(size)
    os.truncate(path, new_size)
    with connect() as s:
        s.sendall(request("GET", "/viewer.js"))
        reader = Reader(s)
        status, headers = reader.head()
        port = s.getsockname()[1]
        rest = read_to_end(reader)
    assert status == "HTTP/1.1 200 OK" and dict(headers)["Content-Length"] == str(size)
    assert rest == data[:new_size]
    assert errors(server) == [f"FOLIO: Error=copied {new_size} bytes from body stream instead of {size} bytes, "
                              f"remoteAddr=127.0.0.1:{port}"]


def test_large_file_reaches_a_slow_reader_whole(server):
    """A body of several pieces to a client that leaves little room: the
    server waits for room again and again, mid-piece, and keeps its place."""
    data = os.urandom(3_500_000)
    put("big.js", data)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        s.settimeout(10)
        s.connect(("127.0.0.1", PORT))
        s.sendall(request("GET", "/big.js") + PING)
        time.sleep(0.3)  # no reading yet: the server fills the little room and waits
        reader = Reader(s)
        r = reader.response()
        ping = reader.response()
    assert r.status == "HTTP/1.1 200 OK" and r.body == data
    assert ping.status == "HTTP/1.1 200 OK" and ping.body == b"PDF Viewer Server is Ready."


@pytest.mark.parametrize("size", [5000, 300_000])
def test_file_that_grows_sends_the_announced_length(server, size):
    data = os.urandom(size)
    path = put("viewer.js", data)
    assert get("/viewer.js", method="HEAD").get("Content-Length") == str(size)
    with open(path, "ab") as f:
        f.write(b"appended")
    r = ask_then_ping("GET", "/viewer.js")
    assert r.get("Content-Length") == str(size) and r.body == data
    assert errors(server) == []


def test_replaced_file_shows_after_its_entry_expires(server):
    """An entry serves what was seen at its open for more than 10 seconds and
    leaves within about 15; then its file is closed and the new file shows."""
    path = put("app.js", b"old")
    before = time.monotonic()
    assert get("/app.js").body == b"old"
    after = time.monotonic()
    os.replace(put("app.js.next", b"new content", MTIME + 3600), path)
    # The entry keeps the modification time of its open.
    assert get("/app.js", headers=[f"If-Modified-Since: {LAST_MODIFIED}"]).status == "HTTP/1.1 304 Not Modified"
    while True:
        sent = time.monotonic()
        r = get("/app.js")
        received = time.monotonic()
        if r.body == b"new content":
            break
        assert (r.get("Content-Length"), r.get("Last-Modified"), r.body) == ("3", LAST_MODIFIED, b"old")
        # The sweep runs every 5 s; 1 s more allows for a late wake-up.
        assert sent < after + 15 + 1, "the old entry outlived its time"
        time.sleep(0.25)
    assert received - before > 10, "the entry left the table too early"
    assert r.get("Last-Modified") == "Tue, 04 Mar 2025 10:05:07 GMT"
    assert wait_until(lambda: held_open(server, path + " (deleted)") == 0), "the old file stayed open"
    assert held_open(server, path) == 1
