"""The four endpoints as a client and an operator see them."""

import os
import re
import socket
import threading
import time

import pytest

from service import HOME, Reader, connect, exchange, get

DATE = re.compile(r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")

OPEN_LABEL = "收到网盘调用：".encode()
READ_LABEL = "收到请求，读取文件：".encode()
FAIL_LABEL = "读取文件失败：".encode()


def test_ping_answers_exact_bytes(server):
    with connect() as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while not data.endswith(b"Ready."):
            data += s.recv(4096)
    head, body = data.split(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    assert lines[1] == "Server: folio"
    assert lines[2].startswith("Date: ") and DATE.match(lines[2][6:]) and len(lines[2]) == 6 + 29
    assert lines[3:] == ["Content-Type: text/plain; charset=utf-8", "Content-Length: 27"]
    assert body == b"PDF Viewer Server is Ready."
    assert server.stdout_bytes() == b""


def test_many_probes_on_one_connection_leave_no_lines(server):
    with connect() as s:
        reader = Reader(s)
        for _ in range(50):
            s.sendall(b"GET /ping?ready=1 HTTP/1.1\r\nHost: x\r\n\r\n")
            r = reader.response()
            assert r.status == "HTTP/1.1 200 OK" and r.body == b"PDF Viewer Server is Ready."
    assert server.stdout_bytes() == b""
    assert [e for e in server.entries() if "listening" not in e[1] and "network library" not in e[1]] == [
        ("Warn", "envfile 装载 .env 文件失败")]


@pytest.mark.parametrize("target", ["/", "/?file=a.pdf", "/..", "/x/.."])
def test_root_redirects_to_start_page(server, target):
    r = get(target)
    assert r.status == "HTTP/1.1 302 Found"
    assert r.names() == ["Server", "Date", "Content-Length", "Location"]
    assert r.get("Content-Length") == "0" and r.get("Location") == "/index.html" and r.body == b""


@pytest.mark.parametrize("target,value,location", [
    ("/api/open?file=docs/a%20b.pdf", b"docs/a b.pdf", "/web/viewer.html?file=%2Fapi%2Fread%2Fdocs%2Fa+b.pdf"),
    ("/api/open?file=a+b%2Bc.pdf", b"a b+c.pdf", "/web/viewer.html?file=%2Fapi%2Fread%2Fa+b%2Bc.pdf"),
    ("/api/open?file=%E6%8A%A5%e5%91%8a.pdf", "报告.pdf".encode(),
     "/web/viewer.html?file=%2Fapi%2Fread%2F%E6%8A%A5%E5%91%8A.pdf"),
    ("/api/open?file=/docs/a.pdf", b"/docs/a.pdf", "/web/viewer.html?file=%2Fapi%2Fread%2F%2Fdocs%2Fa.pdf"),
    ("/api/open?file=100%.pdf", b"100%.pdf", "/web/viewer.html?file=%2Fapi%2Fread%2F100%25.pdf"),
    ("/api/open?x=1&&fil%65=a=b.pdf&", b"a=b.pdf", "/web/viewer.html?file=%2Fapi%2Fread%2Fa%3Db.pdf"),
    ("/api/open?file=a.pdf#page=2", b"a.pdf", "/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf"),
    ("/api/open?file=a%00b%0Ac", b"a\x00b\nc", "/web/viewer.html?file=%2Fapi%2Fread%2Fa%00b%0Ac"),
    ("//api//open?file=+", b" ", "/web/viewer.html?file=%2Fapi%2Fread%2F+"),
])
def test_open_redirects_to_viewer(server, target, value, location):
    r = get(target)
    assert r.status == "HTTP/1.1 302 Found"
    assert r.names() == ["Server", "Date", "Content-Length", "Location"]
    assert r.get("Location") == location and r.body == b""
    assert server.stdout_bytes() == OPEN_LABEL + b" " + value + b"\n"


@pytest.mark.parametrize("target", ["/api/open", "/api/open?file=", "/api/open?file", "/api/open?File=a.pdf",
                                    "/api/open?file&file=a.pdf", "/api/open#?file=a.pdf"])
def test_open_without_file_is_refused(server, target):
    r = get(target)
    assert r.status == "HTTP/1.1 400 Bad Request"
    assert r.names() == ["Server", "Date", "Content-Type", "Content-Length"]
    assert r.get("Content-Type") == "text/plain; charset=utf-8"
    assert r.body == b"url query(file) is empty"
    assert server.stdout_bytes() == OPEN_LABEL + b" \n"


def write_home(name, data):
    path = os.path.join(HOME, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def test_open_then_read_returns_the_document(server):
    pdf = b"%PDF-1.4\n" + bytes(range(256)) * 40 + b"\n%%EOF\n"
    write_home("docs/a b.pdf", pdf)
    location = get("/api/open?file=docs/a%20b.pdf").get("Location")
    read_url = location.split("file=", 1)[1].replace("+", " ").replace("%2F", "/")
    r = get(read_url.replace(" ", "%20"))
    assert r.status == "HTTP/1.1 200 OK"
    assert r.names() == ["Server", "Date", "Content-Type", "Content-Length"]
    assert r.get("Content-Type") == "text/plain; charset=utf-8"
    assert r.get("Content-Length") == str(len(pdf)) and r.body == pdf
    assert server.stdout_bytes() == (OPEN_LABEL + b" docs/a b.pdf\n" + READ_LABEL + b" docs/a b.pdf\n")


@pytest.mark.parametrize("target,name", [
    ("/api/read/a.pdf/", "a.pdf"),
    ("/api/read//docs///a.pdf", "docs/a.pdf"),
    ("/api/read/a+b.pdf", "a+b.pdf"),
    ("/api/read/a%2Bb.pdf", "a+b.pdf"),
    ("/api/read/%E6%96%87.pdf", "文.pdf"),
    ("/api/read/a.pdf?download=1", "a.pdf"),
])
def test_read_finds_the_file(server, target, name):
    write_home(name, name.encode())
    r = get(target, headers=["Range: bytes=0-1", "If-Modified-Since: Tue, 04 Mar 2099 09:05:07 GMT"])
    assert r.status == "HTTP/1.1 200 OK" and r.body == name.encode()


def test_read_of_empty_file_has_no_content_type(server):
    write_home("empty.pdf", b"")
    r = get("/api/read/empty.pdf")
    assert r.status == "HTTP/1.1 200 OK"
    assert r.names() == ["Server", "Date", "Content-Length"] and r.get("Content-Length") == "0"


@pytest.mark.parametrize("target", ["/api/read/", "/api/read/./", "/api/read/docs/.."])
def test_read_without_path_is_refused(server, target):
    r = get(target)
    assert r.status == "HTTP/1.1 400 Bad Request" and r.body == b"path is empty"
    assert r.get("Content-Type") == "text/plain; charset=utf-8" and r.get("Content-Length") == "13"
    assert server.stdout_bytes() == READ_LABEL + b" \n"


@pytest.mark.parametrize("target,value,disk,error", [
    ("/api/read/docs/b%20c.pdf", b"docs/b c.pdf", b"/varnok/run/mnt/home/docs/b c.pdf",
     b"open /varnok/run/mnt/home/docs/b c.pdf: no such file or directory"),
    ("/api/read/docs", b"docs", b"/varnok/run/mnt/home/docs", b"read /varnok/run/mnt/home/docs: is a directory"),
    ("/api/read/.", b".", b"/varnok/run/mnt/home", b"read /varnok/run/mnt/home: is a directory"),
    ("/api/read/f.pdf/x", b"f.pdf/x", b"/varnok/run/mnt/home/f.pdf/x",
     b"open /varnok/run/mnt/home/f.pdf/x: not a directory"),
    ("/api/read/a%00b", b"a\x00b", b"/varnok/run/mnt/home/a\x00b",
     b"open /varnok/run/mnt/home/a\x00b: invalid argument"),
    ("/api/read/" + "n" * 300, b"n" * 300, b"/varnok/run/mnt/home/" + b"n" * 300,
     b"open /varnok/run/mnt/home/" + b"n" * 300 + b": file name too long"),
    ("/api/read/dangling", b"dangling", b"/varnok/run/mnt/home/dangling",
     b"open /varnok/run/mnt/home/dangling: no such file or directory"),
])
def test_read_failure_answers_500_and_names_the_cause(server, target, value, disk, error):
    write_home("docs/a.pdf", b"x")
    write_home("f.pdf", b"x")
    if not os.path.lexists(os.path.join(HOME, "dangling")):
        os.symlink("/nowhere", os.path.join(HOME, "dangling"))
    r = get(target)
    assert r.status == "HTTP/1.1 500 Internal Server Error"
    assert r.names() == ["Server", "Date", "Content-Type", "Content-Length"]
    assert r.get("Content-Type") == "application/json; charset=utf-8"
    assert r.body == b'{"message":"read file error"}'
    assert server.stdout_bytes() == READ_LABEL + b" " + value + b"\n" + FAIL_LABEL + b" " + disk + b" " + error + b"\n"


def test_read_follows_links_and_sees_replaced_files(server):
    write_home("real.pdf", b"first")
    os.symlink(os.path.join(HOME, "real.pdf"), os.path.join(HOME, "link.pdf"))
    assert get("/api/read/link.pdf").body == b"first"
    write_home("real.pdf", b"second version")
    assert get("/api/read/link.pdf").body == b"second version"


def test_named_pipe_neither_blocks_the_read_nor_other_connections(server):
    os.mkfifo(os.path.join(HOME, "pipe"))
    done = []

    def read_pipe():
        done.append(get("/api/read/pipe"))

    t = threading.Thread(target=read_pipe)
    t.start()
    start = time.time()
    assert get("/ping").status == "HTTP/1.1 200 OK"
    assert time.time() - start < 2
    t.join(10)
    assert done and done[0].status == "HTTP/1.1 500 Internal Server Error"
    assert server.stdout_bytes().endswith(b"open /varnok/run/mnt/home/pipe: no such device or address\n")


def test_large_document_arrives_whole(server):
    data = os.urandom(3 << 20)
    write_home("big.pdf", data)
    with connect() as s:
        s.sendall(b"GET /api/read/big.pdf HTTP/1.1\r\nHost: x\r\n\r\n")
        r = Reader(s).response()
    assert r.body == data
