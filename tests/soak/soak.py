"""Soak test of the real binary: several hundred concurrent connections of
mixed traffic, well-formed and not, for a bounded time.

Every well-formed request must get its exact answer (status, the headers that
tell it apart, body bytes). Faults are injected along the way: malformed and
oversized heads, oversized bodies, clients that vanish mid-request and
mid-answer (close or reset), slow readers, silent connections. Afterwards the
service's descriptors and threads must be back at their starting count and its
resident memory must have stopped growing.

Run it with `scripts/soak [seconds]` (inside the private namespaces of the
black-box tests); tests/blackbox/test_robustness.py runs a short form."""

import argparse
import asyncio
import collections
import contextlib
import json
import os
import random
import re
import socket
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import service  # noqa: E402

HOME = service.HOME
STATIC = service.STATIC
PORT = service.PORT
KiB = 1 << 10
MiB = 1 << 20

PING = b"PDF Viewer Server is Ready."
READ_ERROR = b'{"message":"read file error"}'
MTIME = 1741079107
LAST_MODIFIED = "Tue, 04 Mar 2025 09:05:07 GMT"
EARLIER = "Tue, 04 Mar 2025 09:05:06 GMT"
OPEN_LABEL = "收到网盘调用："
READ_LABEL = "收到请求，读取文件："
FAIL_LABEL = "读取文件失败："

# Documents below the home root (name, size, weight of reading it).
DOCUMENTS = [("empty.pdf", 0, 1), ("one.pdf", 1, 2), ("small.pdf", 1000, 6), ("page.pdf", 64 * KiB, 5),
             ("docs/report.pdf", 700 * KiB, 3), ("docs/scan.pdf", 3 * MiB, 1)]
# Static files (name, size, media type).
STATIC_FILES = [("index.html", 900, "text/html; charset=utf-8"),
                ("web/viewer.html", 40 * KiB, "text/html; charset=utf-8"),
                ("build/pdf.js", 8 * KiB, "text/javascript; charset=utf-8"),      # sent with its head
                ("build/pdf.worker.js", 1 * MiB, "text/javascript; charset=utf-8"),  # sent after it
                ("web/compressed.tracemonkey.pdf", 3 * MiB, "application/pdf"),
                ("web/locale/locale", 2000, "text/plain; charset=utf-8")]          # media type sniffed

# The log entries that the injected faults may cause; any other error entry is a fault of the service.
EXPECTED_ERRORS = [re.compile(p) for p in [
    r"^FOLIO: Error=error when reading request headers: .*, remoteAddr=127\.0\.0\.1:\d+$",
    r"^FOLIO: Error=header size exceeds the given limit, remoteAddr=127\.0\.0\.1:\d+$",
    r"^FOLIO: Error=body size exceeds the given limit, remoteAddr=127\.0\.0\.1:\d+$",
    r"^FOLIO: Error=unexpected EOF when reading request, remoteAddr=127\.0\.0\.1:\d+$",
    r"^FOLIO: Error=unexpected EOF, remoteAddr=127\.0\.0\.1:\d+$",
    r"^FOLIO: Error=empty hex number, remoteAddr=127\.0\.0\.1:\d+$",
    r"^FOLIO: Error=unexpected char ';' at the end of chunk size\. Expected '\\r', remoteAddr=127\.0\.0\.1:\d+$",
    r'^FOLIO: Cannot open file="/varnok/pkg/content/static/missing-\d+\.js", '
    r"error=open /varnok/pkg/content/static/missing-\d+\.js: no such file or directory$",
]]
SANITIZER_MARKS = ["AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"]

SCENARIO_TIMEOUT = 90  # seconds; a scenario that takes longer counts as a fault of the service


class Failure(Exception):
    pass


# --- files -----------------------------------------------------------------------------------------------


def pattern(name, size):
    """Bytes that differ from file to file and from offset to offset."""
    seed = random.Random(name).randbytes(64)
    out = bytearray()
    block = 0
    while len(out) < size:
        out += seed + struct.pack(">Q", block)
        block += 1
    return bytes(out[:size])


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def prepare_files():
    """Writes the documents and static files; returns name -> bytes for each."""
    docs = {}
    for name, size, _ in DOCUMENTS:
        docs[name] = pattern("home/" + name, size)
        write(os.path.join(HOME, name), docs[name])
    static = {}
    for name, size, _ in STATIC_FILES:
        static[name] = pattern("static/" + name, size)
        if name.endswith("locale"):
            static[name] = (b"plain words of a locale file\n" * 100)[:size]
        write(os.path.join(STATIC, name), static[name], MTIME)
    return docs, static


# --- one connection --------------------------------------------------------------------------------------


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def get(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


@contextlib.asynccontextmanager
async def connection(rcvbuf=None):
    conn = await Conn.open(rcvbuf)
    try:
        yield conn
    finally:
        conn.close()


class Conn:
    """A raw non-blocking client socket driven by the event loop."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.loop = asyncio.get_running_loop()

    @classmethod
    async def open(cls, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", PORT))
        except BaseException:
            s.close()
            raise
        return cls(s)

    async def send(self, data):
        await self.loop.sock_sendall(self.sock, data)

    async def _fill(self, size=256 * KiB):
        data = await self.loop.sock_recv(self.sock, size)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    async def head(self):
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(self.buf) > 64 * KiB:
                raise Failure("answer head longer than 64 KiB")
            await self._fill()
        head, self.buf = self.buf[:end], self.buf[end + 4:]
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ", 2)
        if len(parts) < 3 or parts[0] != b"HTTP/1.1" or not parts[1].isdigit():
            raise Failure(f"bad status line {lines[0]!r}")
        headers = []
        for line in lines[1:]:
            name, sep, value = line.decode("latin-1").partition(": ")
            if not sep:
                raise Failure(f"bad header line {line!r}")
            headers.append((name, value))
        return int(parts[1]), headers

    async def body(self, length, piece=None, pause=None):
        """Reads exactly `length` body bytes; a slow reader takes `piece` bytes at a time with `pause` between."""
        while len(self.buf) < length:
            await self._fill(piece or min(max(length - len(self.buf), 4 * KiB), 1 * MiB))
            if pause:
                await asyncio.sleep(pause)
        body, self.buf = self.buf[:length], self.buf[length:]
        return body

    async def response(self, head_only=False, piece=None, pause=None):
        status, headers = await self.head()
        r = Response(status, headers, b"")
        length = r.get("Content-Length")
        if status == 100:
            return r
        if not head_only and length is not None:
            r.body = await self.body(int(length), piece, pause)
        return r

    async def closed(self):
        """True when the peer ends the connection and nothing more arrives."""
        try:
            while True:
                data = await self.loop.sock_recv(self.sock, 64 * KiB)
                if not data:
                    return self.buf == b""
                self.buf += data
        except (ConnectionResetError, BrokenPipeError):
            return self.buf == b""

    def close(self):
        self.sock.close()

    def reset(self):
        """Closes with a reset instead of an orderly end."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()


# --- well-formed requests and their exact answers ---------------------------------------------------------


class Request:
    def __init__(self, kind, raw, status, body=None, headers=(), head_only=False, length=None):
        self.kind = kind
        self.raw = raw
        self.status = status
        self.body = body
        self.headers = dict(headers)
        self.head_only = head_only
        self.length = length

    def check(self, r):
        if r.status != self.status:
            raise Failure(f"{self.kind}: status {r.status} instead of {self.status} for {self.raw[:80]!r}")
        for name, value in self.headers.items():
            if r.get(name) != value:
                raise Failure(f"{self.kind}: {name} {r.get(name)!r} instead of {value!r}")
        if self.length is not None and r.get("Content-Length") != str(self.length):
            raise Failure(f"{self.kind}: Content-Length {r.get('Content-Length')!r} instead of {self.length}")
        if self.body is not None and r.body != self.body:
            raise Failure(f"{self.kind}: body of {len(r.body)} bytes differs from the expected {len(self.body)}")


def get(target, extra=""):
    return f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode()


class Catalog:
    """The well-formed requests of the soak, drawn at random by weight."""

    def __init__(self, docs, static):
        self.docs = docs
        self.static = static
        self.makers = []  # (weight, function of rng -> Request)
        self.add(6, lambda rng: Request("ping", get("/ping"), 200, PING,
                                        {"Content-Type": "text/plain; charset=utf-8"}))
        self.add(2, lambda rng: Request("root", get("/"), 302, b"", {"Location": "/index.html"}))
        self.add(3, self.open_request)
        for name, _, weight in DOCUMENTS:
            self.add(weight, lambda rng, name=name: self.read_request(name))
        self.add(2, lambda rng: Request("read-missing", get(f"/api/read/gone/missing-{rng.randrange(1000)}.pdf"),
                                        500, READ_ERROR,
                                        {"Content-Type": "application/json; charset=utf-8"}))
        big_static = {"build/pdf.worker.js", "web/compressed.tracemonkey.pdf"}
        for name, _, media_type in STATIC_FILES:
            weight = 1 if name in big_static else 4
            self.add(weight, lambda rng, name=name, t=media_type: self.static_get(name, t))
            self.add(2, lambda rng, name=name, t=media_type: self.static_head(name, t))
        self.add(3, lambda rng: Request("not-modified", get("/web/viewer.html", f"If-Modified-Since: {LAST_MODIFIED}\r\n"),
                                        304, b"", {"Content-Length": None, "Server": None}))
        self.add(2, lambda rng: Request("modified", get("/index.html", f"If-Modified-Since: {EARLIER}\r\n"),
                                        200, static["index.html"], {"Last-Modified": LAST_MODIFIED}))
        self.add(2, lambda rng: Request("static-missing", get(f"/missing-{rng.randrange(100)}.js"), 404,
                                        b"Cannot open requested path", {"Server": None}))
        self.add(2, self.post_request)
        self.add(1, self.chunked_request)

    def add(self, weight, maker):
        self.makers.append((weight, maker))

    def draw(self, rng):
        weights = [w for w, _ in self.makers]
        return rng.choices(self.makers, weights)[0][1](rng)

    def open_request(self, rng):
        name = rng.choice([n for n, _, _ in DOCUMENTS])
        location = "/web/viewer.html?file=" + urllib.parse.quote_plus("/api/read/" + name, safe="")
        return Request("open", get("/api/open?file=" + urllib.parse.quote(name)), 302, b"", {"Location": location})

    def read_request(self, name):
        data = self.docs[name]
        content_type = "text/plain; charset=utf-8" if data else None
        return Request("read", get("/api/read/" + name), 200, data, {"Content-Type": content_type}, length=len(data))

    def static_get(self, name, media_type):
        data = self.static[name]
        return Request("static", get("/" + name), 200, data,
                       {"Content-Type": media_type, "Last-Modified": LAST_MODIFIED, "Server": "folio"})

    def static_head(self, name, media_type):
        return Request("static-head", f"HEAD /{name} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode(), 200, b"",
                       {"Content-Type": media_type, "Last-Modified": LAST_MODIFIED},
                       head_only=True, length=len(self.static[name]))

    def post_request(self, rng):
        body = rng.randbytes(rng.choice([0, 10, 3000, 70 * KiB]))
        raw = f"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
        return Request("post", raw, 404, b"Not Found", {"Content-Type": "text/plain"})

    def chunked_request(self, rng):
        chunks = b"".join(b"%x\r\n%s\r\n" % (n, b"c" * n) for n in (rng.randrange(1, 5000) for _ in range(3)))
        raw = b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"
        return Request("chunked", raw, 404, b"Not Found")


# --- scenarios --------------------------------------------------------------------------------------------

MALFORMED = [
    b"\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /ping\r\nHost: x\r\n\r\n",
    b"\x01",
    b"GET / HTTP/1.1\r\nHost : x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7fb\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n",
]


def oversized_head():
    start = b"GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: "
    return start + b"a" * (MiB + 1 - len(start) - 4) + b"\r\n\r\n"


OVERSIZED_HEAD = oversized_head()


class Soak:
    def __init__(self, catalog, seed, alive, only=None):
        self.catalog = catalog
        self.alive = alive  # false once the service has ended
        self.seed = seed
        self.only = only
        self.served = collections.Counter()   # verified answers by request kind
        self.faults = collections.Counter()   # injected faults by kind
        self.failures = []                    # faults of the service
        self.scenarios = collections.Counter()
        self.longest = collections.defaultdict(float)  # seconds, by scenario
        self.peak = collections.Counter()  # the service's figures at their highest while loaded
        self.rss_timeline = []  # (seconds since the start, resident MiB), every 10 s

    def fail(self, scenario, message):
        self.failures.append(f"{scenario}: {message}")

    async def exchange(self, conn, requests, slow=False):
        """Sends the requests in one write (pipelined when more than one) and checks their answers in order."""
        await conn.send(b"".join(r.raw for r in requests))
        for req in requests:
            r = await conn.response(req.head_only, *((4 * KiB, 0.001) if slow else ()))
            req.check(r)
            self.served[req.kind] += 1

    async def keep_alive(self, rng):
        async with connection() as conn:
            for _ in range(rng.randrange(1, 20)):
                await self.exchange(conn, [self.catalog.draw(rng)])
            if rng.random() < 0.3:
                req = self.catalog.draw(rng)
                req.raw = req.raw.replace(b"\r\n", b"\r\nConnection: close\r\n", 1)
                req.headers["Connection"] = "close"
                await self.exchange(conn, [req])
                if not await conn.closed():
                    raise Failure("the connection stayed open after Connection: close")

    async def pipeline(self, rng):
        async with connection() as conn:
            await self.exchange(conn, [self.catalog.draw(rng) for _ in range(rng.randrange(2, 17))])
            self.faults["pipelined burst"] += 1

    async def malformed(self, rng):
        async with connection() as conn:
            first = []
            if rng.random() < 0.5:  # a well-formed request before it on the same connection
                first = [self.catalog.draw(rng)]
                await self.exchange(conn, first)
            # A further request is only read once 4 of its bytes are in: no 1-byte head after the first.
            raw = rng.choice([m for m in MALFORMED if len(m) >= 4 or not first])
            await conn.send(raw)
            r = await conn.response()
            Request("malformed", raw, 400, b"Error when parsing request", {"Connection": "close"}).check(r)
            if not await conn.closed():
                raise Failure(f"the connection stayed open after the 400 answer to {raw!r}")
            self.faults["malformed head"] += 1

    async def oversized(self, rng):
        async with connection() as conn:
            choice = rng.randrange(4)
            if choice == 0:
                raw, status, text = OVERSIZED_HEAD, 431, b"Request Header Fields Too Large"
                self.faults["head over 1 MiB"] += 1
            else:
                if choice == 1:
                    raw = b"POST /api/read/a.pdf HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n"
                elif choice == 2:
                    raw = b"PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (rng.randrange(5, 900) * MiB)
                else:
                    raw = (b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"200000\r\n" + b"a" * 0x200000 + b"\r\n200001\r\n")
                status, text = 413, b"Request Entity Too Large"
                self.faults["body over 4 MiB"] += 1
            await conn.send(raw)
            r = await conn.response()
            Request("oversized", raw, status, text, {"Connection": "close"}).check(r)
            if not await conn.closed():
                raise Failure(f"the connection stayed open after {status}")

    async def vanish_mid_request(self, rng):
        conn = await Conn.open()
        req = self.catalog.draw(rng)
        head_end = req.raw.find(b"\r\n\r\n") + 4
        if rng.random() < 0.3 and req.raw[:4] == b"POST" and len(req.raw) > head_end + 2:
            cut = rng.randrange(head_end + 1, len(req.raw))  # in the body
        else:
            cut = rng.randrange(1, head_end)  # in the head
        await conn.send(req.raw[:cut])
        await asyncio.sleep(rng.random() * 0.05)
        if rng.random() < 0.5:
            conn.close()
            self.faults["vanished mid-request (close)"] += 1
        else:
            conn.reset()
            self.faults["vanished mid-request (reset)"] += 1

    async def vanish_mid_answer(self, rng):
        conn = await Conn.open(rcvbuf=rng.choice([None, 8 * KiB]))
        big = ["/api/read/docs/scan.pdf", "/api/read/docs/report.pdf", "/build/pdf.worker.js",
               "/web/compressed.tracemonkey.pdf"]
        await conn.send(get(rng.choice(big)))
        await conn.head()
        want = rng.randrange(0, 512 * KiB)
        while len(conn.buf) < want:
            await conn._fill(64 * KiB)
        how = rng.randrange(3)
        if how == 0:
            conn.close()  # unread bytes make this a reset
            self.faults["vanished mid-answer (close)"] += 1
        elif how == 1:
            conn.reset()
            self.faults["vanished mid-answer (reset)"] += 1
        else:
            conn.sock.shutdown(socket.SHUT_WR)  # the request side ends, the answer is left unread a while
            await asyncio.sleep(rng.random() * 0.3)
            conn.close()
            self.faults["vanished mid-answer (half-close, stall)"] += 1

    async def slow_reader(self, rng):
        async with connection(rcvbuf=4 * KiB) as conn:
            name = rng.choice(["build/pdf.worker.js", "docs/report.pdf", "web/viewer.html"])
            req = self.catalog.read_request(name) if name.startswith("docs/") else \
                self.catalog.static_get(name, dict((n, t) for n, _, t in STATIC_FILES)[name])
            await self.exchange(conn, [req], slow=True)
            self.faults["slow reader"] += 1

    async def silent(self, rng):
        conn = await Conn.open()
        await asyncio.sleep(rng.uniform(0.1, 1.5))
        conn.close()
        self.faults["silent connection"] += 1

    async def trickle(self, rng):
        """A request whose bytes arrive in several pieces with pauses between them."""
        async with connection() as conn:
            req = self.catalog.draw(rng)
            cuts = sorted(rng.sample(range(1, len(req.raw)), min(4, len(req.raw) - 1)))
            pieces = [req.raw[a:b] for a, b in zip([0] + cuts, cuts + [len(req.raw)])]
            for p in pieces:
                await conn.send(p)
                await asyncio.sleep(rng.random() * 0.02)
            r = await conn.response(req.head_only)
            req.check(r)
            self.served[req.kind] += 1
            self.faults["trickled request"] += 1

    async def expect_continue(self, rng):
        async with connection() as conn:
            body = rng.randbytes(rng.randrange(1, 20000))
            await conn.send(b"POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                            % len(body))
            status, headers = await conn.head()
            if (status, headers) != (100, []):
                raise Failure(f"interim answer {status} {headers}")
            await conn.send(body)
            Request("continue", b"", 404, b"Not Found").check(await conn.response())
            self.served["continue"] += 1

    async def largest_body(self, rng):
        async with connection() as conn:
            raw = b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + b"b" * 4194304
            await self.exchange(conn, [Request("largest-body", raw, 404, b"Not Found")])

    SCENARIOS = [("keep-alive", 30), ("pipeline", 10), ("malformed", 6), ("oversized", 3),
                 ("vanish_mid_request", 8), ("vanish_mid_answer", 6), ("slow_reader", 3), ("silent", 3),
                 ("trickle", 6), ("expect_continue", 2), ("largest_body", 1)]

    async def worker(self, index, deadline):
        rng = random.Random(self.seed * 1000 + index)
        await asyncio.sleep(rng.random() * 0.5)  # spread the first connections
        chosen = [(n, w) for n, w in self.SCENARIOS if not self.only or n in self.only]
        names = [n for n, _ in chosen]
        weights = [w for _, w in chosen]
        while time.monotonic() < deadline and self.alive():
            name = rng.choices(names, weights)[0]
            self.scenarios[name] += 1
            run = getattr(self, name.replace("-", "_"))
            began = time.monotonic()
            try:
                await asyncio.wait_for(run(rng), SCENARIO_TIMEOUT)
            except Failure as e:
                self.fail(name, str(e))
            except asyncio.TimeoutError:
                self.fail(name, f"no end within {SCENARIO_TIMEOUT} s")
            except (OSError, EOFError) as e:
                self.fail(name, f"{type(e).__name__}: {e}")
            self.longest[name] = max(self.longest[name], round(time.monotonic() - began, 2))

    async def run(self, seconds, concurrency, pid, began):
        deadline = time.monotonic() + seconds
        done = asyncio.Event()

        async def sample():
            last = 0
            while not done.is_set():
                try:
                    now = figures(pid)
                except (OSError, KeyError):  # the process has ended: the caller reports it
                    return
                for name in ("fds", "threads", "rss_kib"):
                    self.peak[name] = max(self.peak[name], now[name])
                if time.monotonic() - last >= 10:
                    last = time.monotonic()
                    self.rss_timeline.append((round(last - began), now["rss_kib"] // KiB))
                await asyncio.sleep(0.5)

        sampler = asyncio.create_task(sample())
        await asyncio.gather(*(self.worker(i, deadline) for i in range(concurrency)))
        done.set()
        await sampler


# --- the process's resources ------------------------------------------------------------------------------


def figures(pid):
    """Descriptors (the static files' apart), threads and memory of the process."""
    fd_dir = f"/proc/{pid}/fd"
    other = static = 0
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue
        if target.startswith(STATIC + "/"):
            static += 1
        else:
            other += 1
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            status[name] = value.strip()
    return {"fds": other, "static_fds": static, "threads": len(os.listdir(f"/proc/{pid}/task")),
            "rss_kib": int(status["VmRSS"].split()[0]), "peak_rss_kib": int(status["VmHWM"].split()[0])}


def settle(pid, baseline, timeout):
    """Waits until descriptors and threads are back at the baseline; returns the last figures."""
    deadline = time.monotonic() + timeout
    while True:
        now = figures(pid)
        if now["fds"] <= baseline["fds"] and now["threads"] <= baseline["threads"]:
            return now
        if time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def warm_up(catalog):
    """One request of every kind, so that what the service loads once is loaded before the baseline."""

    async def run():
        async with connection() as conn:
            for _, maker in catalog.makers:
                req = maker(random.Random(0))
                await conn.send(req.raw)
                req.check(await conn.response(req.head_only))

    asyncio.run(run())


def log_faults(svc):
    """Log entries and stderr text that no injected fault explains."""
    unexpected = []
    for level, message in svc.entries():
        if level == "Error" and not any(p.match(message) for p in EXPECTED_ERRORS):
            unexpected.append(f"{level}: {message}")
        elif level not in ("Error", "Info", "Warn"):
            unexpected.append(f"{level}: {message}")
    text = svc.stderr()
    unexpected += [f"sanitizer: {m}" for m in SANITIZER_MARKS if m in text]
    return unexpected


def output_faults(svc, docs):
    """Standard-output lines that are not whole lines of the known forms."""
    known_reads = set(docs)
    bad = []
    for line in svc.stdout_bytes().decode("utf-8", "replace").split("\n")[:-1]:
        label, _, rest = line.partition(" ")
        if label == OPEN_LABEL and rest in known_reads:
            continue
        if label == READ_LABEL and (rest in known_reads or re.fullmatch(r"gone/missing-\d+\.pdf", rest)):
            continue
        if label == FAIL_LABEL and re.fullmatch(
                r"(/varnok/run/mnt/home/gone/missing-\d+\.pdf) open \1: no such file or directory", rest):
            continue
        bad.append(line[:200])
    return bad


def ended(svc, report, began):
    tail = svc.stderr()[-3000:]
    return {"seconds": round(time.monotonic() - began, 1), "requests_served": sum(report.served.values()),
            "faults_injected": sum(report.faults.values()), "faults_by_kind": dict(report.faults),
            "faults": [f"the service ended with status {svc.proc.returncode}; its standard error ends:\n{tail}"]
            + report.failures[:20]}


def soak(svc, seconds, concurrency=300, seed=1, rss_growth_mib=64, rss_mib=768, wait_expiry=False, sanitized=False,
         only=None, say=print):
    """Runs the soak against a started service; returns the report, whose "faults" list is empty when the
    service held up."""
    docs, static = prepare_files()
    catalog = Catalog(docs, static)
    pid = svc.proc.pid
    warm_up(catalog)
    time.sleep(0.5)  # the service closes the warm-up connection
    start = figures(pid)
    say(f"soak: {seconds} s, {concurrency} connections at a time, seed {seed}; before: {start}")

    # Two halves: memory that the first half leaves is the allocator's; growth in the second is a leak.
    report = Soak(catalog, seed, lambda: svc.proc.poll() is None, only)
    began = time.monotonic()
    asyncio.run(report.run(seconds / 2, concurrency, pid, began))
    if svc.proc.poll() is not None:
        return ended(svc, report, began)
    middle = settle(pid, start, 20)
    asyncio.run(report.run(seconds / 2, concurrency, pid, began))
    elapsed = time.monotonic() - began
    if svc.proc.poll() is not None:
        return ended(svc, report, began)
    end = settle(pid, start, 30)
    problems = list(report.failures)
    if end["fds"] != start["fds"]:
        problems.append(f"descriptors: {start['fds']} before, {end['fds']} after (static files apart)")
    if end["static_fds"] > len(STATIC_FILES):
        problems.append(f"{end['static_fds']} static files open, more than the {len(STATIC_FILES)} served")
    if end["threads"] != start["threads"]:
        problems.append(f"threads: {start['threads']} before, {end['threads']} after")
    # Without the sanitizers' own bookkeeping: the allocator keeps what the busiest moment needed (whole
    # documents are held in memory while they are sent), but that must level off.
    growth = (end["rss_kib"] - middle["rss_kib"]) / KiB
    if not sanitized and growth > rss_growth_mib:
        problems.append(f"resident memory grew by {growth:.0f} MiB in the second half (bound {rss_growth_mib} MiB)")
    if not sanitized and end["rss_kib"] > rss_mib * KiB:
        problems.append(f"resident memory is {end['rss_kib'] // KiB} MiB after the load (bound {rss_mib} MiB)")
    expired = None
    if wait_expiry:
        # Entries leave the static table 10 to 15 s after their open; then no static file may stay open.
        deadline = time.monotonic() + 20
        while figures(pid)["static_fds"] and time.monotonic() < deadline:
            time.sleep(0.5)
        expired = figures(pid)
        if expired["static_fds"] or expired["fds"] != start["fds"]:
            problems.append(f"after the static table's expiry: {expired}")
    problems += log_faults(svc)
    problems += [f"standard output: {line!r}" for line in output_faults(svc, docs)]
    result = {
        "seconds": round(elapsed, 1),
        "concurrency": concurrency,
        "requests_served": sum(report.served.values()),
        "served_by_kind": dict(report.served),
        "faults_injected": sum(report.faults.values()),
        "faults_by_kind": dict(report.faults),
        "scenarios": dict(report.scenarios),
        "longest_scenario_seconds": dict(report.longest),
        "peak_while_loaded": dict(report.peak),
        "rss_mib_timeline": report.rss_timeline,
        "before": start,
        "middle": middle,
        "after": end,
        "after_static_expiry": expired,
        "faults": problems,
    }
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=120)
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    parser.add_argument("--rss-growth-mib", type=int, default=64, help="bound of the growth in the second half")
    parser.add_argument("--rss-mib", type=int, default=768, help="bound of the resident memory after the load")
    parser.add_argument("--only", help="comma-separated scenarios, to narrow down a fault: "
                        + ", ".join(n for n, _ in Soak.SCENARIOS))
    args = parser.parse_args()
    service.reset_roots()
    svc = service.Service()
    try:
        svc.wait_listening()
        result = soak(svc, args.seconds, args.connections, args.seed, args.rss_growth_mib, args.rss_mib, wait_expiry=True,
                      sanitized=os.environ.get("PDF_VIEWER_SANITIZED") == "1",
                      only=args.only.split(",") if args.only else None)
    finally:
        svc.close()
    problems = result.pop("faults")
    print(json.dumps(result, indent=2, ensure_ascii=False))
    for p in problems[:40]:
        print("FAULT:", p)
    if len(problems) > 40:
        print(f"... and {len(problems) - 40} more")
    print("soak:", "passed" if not problems else f"{len(problems)} faults")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
