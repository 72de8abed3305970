"""The same large request sent whole and in small pieces: the server's CPU
for each way of sending, so that a reader that starts over at each arrival
(time growing with the square of the size) shows at once.

Each case sends its bytes on a fresh connection, reads the answer, and takes
the server's user and system time before and after; the figure is the median
of a few tries. The pieces go out one send each with the client's Nagle off
and a short pause between them, so most arrive on their own.
"""

import os
import socket
import time

MiB = 1 << 20


def head_request(size):
    """A GET /ping whose head is `size` bytes in all (a long header value)."""
    start = b"GET /ping HTTP/1.1\r\nHost: bench\r\nX-Pad: "
    end = b"\r\n\r\n"
    return start + b"a" * (size - len(start) - len(end)) + end


def chunked_request(body_size, chunk):
    """A POST /ping with a chunked body of `body_size` bytes in chunks of `chunk` bytes."""
    head = b"POST /ping HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n"
    one = b"%x\r\n" % chunk + b"c" * chunk + b"\r\n"
    return head + one * (body_size // chunk) + b"0\r\n\r\n"


def length_request(body_size):
    """A POST /ping with a body of declared length: reading it costs little
    but the reads themselves, so its pieces show what the extra reads cost."""
    return b"POST /ping HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\n\r\n" % body_size + b"d" * body_size


CASES = [
    # (name, label, request bytes)
    ("length-1mib", "1 MiB body of declared length", lambda: length_request(MiB)),
    ("head-1mib", "1 MiB head", lambda: head_request(MiB - 64)),
    ("chunked-4mib", "4 MiB chunked body, 64 KiB chunks", lambda: chunked_request(4 * MiB, 64 * 1024)),
    ("chunked-1mib-1b", "1 MiB chunked body, 1-byte chunks (6 MiB sent)", lambda: chunked_request(MiB, 1)),
]
PIECES = [("whole", None), ("256-byte pieces", 256)]


def read_answer(sock):
    """Reads until the answer's head and body are in (or the server closes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            return data
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        more = sock.recv(65536)
        if not more:
            break
        body += more
    return head.split(b"\r\n", 1)[0]


def send_once(port, request, piece):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if piece is None:
            s.sendall(request)
        else:
            for at in range(0, len(request), piece):
                s.sendall(request[at:at + piece])
                time.sleep(0.00002)
        return read_answer(s)


def cpu_seconds(server):
    """CPU time of every thread of the server's processes, to the nanosecond
    (the first field of each thread's schedstat), where /proc/PID/stat counts
    whole clock ticks."""
    total = 0
    for pid in server.pids():
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # a thread that ended meanwhile
    return total / 1e9


def measure(server, tries=3):
    """Rows of server CPU per case and way of sending, and their ratios."""
    rows = []
    for name, label, make in CASES:
        request = make()
        cpu = {}
        for how, piece in PIECES:
            samples = []
            for _ in range(tries):
                before = cpu_seconds(server)
                status = send_once(server.port, request, piece)
                samples.append(cpu_seconds(server) - before)
            samples.sort()
            cpu[how] = samples[len(samples) // 2]
            rows.append({"case": name, "label": label, "how": how, "bytes": len(request),
                         "pieces": 1 if piece is None else -(-len(request) // piece),
                         "server_cpu_s": cpu[how], "status": status.decode("latin-1")})
        whole = cpu["whole"]
        for row in rows[-len(PIECES):]:
            row["ratio_to_whole"] = row["server_cpu_s"] / whole if whole > 0 else None
    return rows
