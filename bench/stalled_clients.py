#!/usr/bin/python3
"""Opens COUNT connections to 127.0.0.1:PORT with a 4 KiB receive buffer,
sends one GET of PATH on each and never reads: readers that have stalled.

Prints "ready <count>" once every request has gone, then waits for a line on
standard input (or at most --hold seconds) and closes them all.

    stalled_clients.py PORT COUNT PATH [--hold 120]
"""

import argparse
import resource
import select
import socket
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p.add_argument("path")
    p.add_argument("--hold", type=float, default=120.0)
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
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", a.port))
            s.sendall(request)
            socks.append(s)
        print(f"ready {len(socks)}", flush=True)
        select.select([sys.stdin], [], [], a.hold)
    finally:
        for s in socks:
            s.close()
    time.sleep(0.1)


if __name__ == "__main__":
    main()
