"""Which handler answers which request, and the answers of routing itself."""

import os

import pytest

from service import HOME, STATIC, exchange, get


@pytest.fixture
def marked(server):
    """Files that tell who answered: static files carry their served path."""
    for name in ["ping", "pingx", "api/open", "api/x", "api/a.pdf", "etc", "index.html", "API/open", ":x"]:
        path = os.path.join(STATIC, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("static:" + name)
    with open(os.path.join(HOME, "a.pdf"), "w") as f:
        f.write("home:a.pdf")
    return server


@pytest.mark.parametrize("target,expected", [
    ("/ping", b"PDF Viewer Server is Ready."),
    ("//ping", b"PDF Viewer Server is Ready."),
    ("/./ping", b"PDF Viewer Server is Ready."),
    ("/%70ing", b"PDF Viewer Server is Ready."),
    ("ping", b"PDF Viewer Server is Ready."),
    ("/pingx", b"static:pingx"),
    ("/api/read/a.pdf", b"home:a.pdf"),
    ("/api/read/..%2f..%2fetc", b"static:etc"),
    ("/api/read/%2e%2e/x", b"static:api/x"),
    ("/api/read/../a.pdf", b"static:api/a.pdf"),
    ("/API/open", b"static:API/open"),
    ("/index.html", b"static:index.html"),
])
def test_get_routes(marked, target, expected):
    assert get(target).body == expected


@pytest.mark.parametrize("target,expected", [
    ("/ping", "static:ping"), ("/api/open", "static:api/open"), ("/api/read/a.pdf", None), ("/", None),
])
def test_head_always_goes_to_static_files(marked, target, expected):
    r = get(target, method="HEAD")
    if expected is None:
        assert r.status in ("HTTP/1.1 404 Not Found", "HTTP/1.1 403 Forbidden")
    else:
        assert r.status == "HTTP/1.1 200 OK" and r.get("Content-Length") == str(len(expected))
    assert r.get("Location") is None


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "OPTIONS", "get", "CONNECT"])
@pytest.mark.parametrize("target", ["/", "/ping", "/api/open?file=a.pdf", "/api/read/a.pdf"])
def test_other_methods_get_404(server, method, target):
    r = exchange(f"{method} {target} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n".encode())
    assert r.status == "HTTP/1.1 404 Not Found"
    assert r.names() == ["Server", "Date", "Content-Type", "Content-Length"]
    assert r.get("Content-Type") == "text/plain" and r.body == b"Not Found"
    assert server.stdout_bytes() == b""


@pytest.mark.parametrize("raw", [
    b"GET /ping HTTP/1.1\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost: \r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost: user@\r\n\r\n",
    b"GET http:///ping HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /pi\tng HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST /ping HTTP/1.1\r\n\r\n",
])
def test_request_without_host_is_refused(server, raw):
    r = exchange(raw)
    assert r.status == "HTTP/1.1 400 Bad Request"
    assert r.get("Content-Type") == "text/plain" and r.body == b"missing required Host header"


def test_head_without_host_is_refused_without_body(server):
    r = exchange(b"HEAD / HTTP/1.1\r\n\r\n", head_only=True)
    assert r.status == "HTTP/1.1 400 Bad Request" and r.get("Content-Length") == "28"


@pytest.mark.parametrize("raw,status", [
    (b"GET /ping HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"),
    (b"GET http://example.com/ping HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"),
    (b"CONNECT /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"),
    (b"GET /pi\tng HTTP/1.0\r\n\r\n", "HTTP/1.1 302 Found"),
])
def test_requests_routed_without_host(server, raw, status):
    assert exchange(raw).status == status


def test_missing_scheme_is_logged_for_a_target_without_host(server):
    assert exchange(b"GET :x HTTP/1.1\r\n\r\n").status == "HTTP/1.1 400 Bad Request"
    assert ("Error", "error happened when try to parse the rawURL(:x): missing protocol scheme") in server.entries()


def test_colon_target_with_host_reaches_static_files(marked):
    assert get(":x").body == b"static::x"
    assert not any("missing protocol scheme" in m for _, m in marked.entries())
