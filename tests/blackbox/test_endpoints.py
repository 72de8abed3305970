"""The four endpoints as a client and an operator see them. Single requests
and their answers are in the table tests/examples/endpoints.txt."""

import os
import threading
import time

from service import HOME, Reader, connect, example_tests, get

OPEN_LABEL = "收到网盘调用：".encode()
READ_LABEL = "收到请求，读取文件：".encode()

TestExamples = example_tests("endpoints")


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
