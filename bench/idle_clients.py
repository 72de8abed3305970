#!/usr/bin/python3
"""Opens COUNT kept-alive connections to 127.0.0.1:PORT, sends one request on
each and reads its answer, then keeps them all open and idle. With --stall,
each has a 4 KiB receive buffer and reads nothing: readers that have stalled.

Prints "ready <count>" when every connection has had its answer (with
--stall: its request has gone), then waits for a line on standard input (or
at most --hold seconds) and closes them all.

    idle_clients.py PORT COUNT [--path /ping] [--hold 120] [--stall]
"""

import argparse
import resource
import select
import socket
import sys
import time


def read_answer(sock):
    """Reads one answer with a Content-Length body; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's body")
        body += chunk
    return status


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p.add_argument("--path", default="/ping")
    p.add_argument("--hold", type=float, default=120.0)
    p.add_argument("--stall", action="store_true", help="a 4 KiB receive buffer, and no answer read")
    a = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.count + 256
    if soft != resource.RLIM_INFINITY and soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            hard = want  # root may raise the hard limit
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    request = f"GET {a.path} HTTP/1.1\r\nHost: 127.0.0.1:{a.port}\r\n\r\n".encode()
    socks = []
    try:
        for _ in range(a.count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if a.stall:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", a.port))
            s.sendall(request)
            socks.append(s)
            if a.stall:
                continue
            status = read_answer(s)
            if status != 200:
                raise RuntimeError(f"answer {status} on connection {len(socks)}")
        print(f"ready {len(socks)}", flush=True)
        select.select([sys.stdin], [], [], a.hold)
        if a.stall:
            return
        # Still open? A server that dropped idle connections would show here.
        alive = 0
        for s in socks:
            s.setblocking(False)
            try:
                alive += 1 if s.recv(1) != b"" else 0
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        print(f"alive {alive}", flush=True)
    finally:
        for s in socks:
            s.close()
    time.sleep(0.1)


if __name__ == "__main__":
    main()
