"""Start-up lines, modes, stop signals and exit statuses."""

import signal
import socket
import time

import pytest

from service import Reader, Service, connect, wait_until

WARNING = ("Warn", "envfile 装载 .env 文件失败")
TRANSPORT = ("Info", "FOLIO: Using network library=asio")
LISTENING = ("Info", "FOLIO: HTTP server listening on address=[::]:8888")
ROUTES = [
    ("Debug", "FOLIO: Method=GET    absolutePath=/api/open                 --> handlerName=handleOpen (num=2 handlers)"),
    ("Debug", "FOLIO: Method=GET    absolutePath=/api/read/*path           --> handlerName=handleRead (num=2 handlers)"),
    ("Debug", "FOLIO: Method=GET    absolutePath=/ping                     --> handlerName=handlePing (num=2 handlers)"),
    ("Debug", "FOLIO: Method=GET    absolutePath=/                         --> handlerName=handleRoot (num=2 handlers)"),
    ("Debug", "FOLIO: Method=GET    absolutePath=/*filepath                --> handlerName=staticfiles.serve (num=2 handlers)"),
    ("Debug", "FOLIO: Method=HEAD   absolutePath=/*filepath                --> handlerName=staticfiles.serve (num=2 handlers)"),
]


@pytest.mark.parametrize("dotenv,env,lines", [
    (None, {}, [WARNING, TRANSPORT, LISTENING]),
    (None, {"dev": "true"}, [WARNING, TRANSPORT, LISTENING]),
    ("dev=true\n", {}, ROUTES + [TRANSPORT, LISTENING]),
    ("# comments only\n", {"dev": "true"}, ROUTES + [TRANSPORT, LISTENING]),
    ("dev=true\n", {"dev": "false"}, [TRANSPORT, LISTENING]),
    ("dev=true\nMY-VAR=1\n", {}, [WARNING, TRANSPORT, LISTENING]),
])
def test_start_up_lines_follow_the_mode(start, dotenv, env, lines):
    s = start(dotenv=dotenv, env=env)
    assert s.entries() == lines


def test_directory_env_file_fails_to_load(start):
    s = start(files={".env/x": b""})
    assert s.entries()[0] == WARNING


@pytest.mark.parametrize("sig,name", [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated"),
                                      (signal.SIGHUP, "hangup")])
def test_stop_signal_stops_with_three_lines(server, sig, name):
    began = time.time()
    assert server.stop(sig) == 0
    assert time.time() - began < 2
    assert server.entries()[-3:] == [("Info", f"FOLIO: Received signal: {name}"),
                                     ("Info", "FOLIO: Begin graceful shutdown, wait at most 5s ..."),
                                     ("Info", "FOLIO: Execute OnShutdownHooks finish")]
    assert server.stderr().endswith("finish\n")


def test_ignored_hangup_has_no_effect(roots):
    def ignore_hup():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    s = Service(preexec=ignore_hup)
    try:
        s.wait_listening()
        s.signal(signal.SIGHUP)
        assert s.proc.poll() is None
        # Of two pending signals the lower, the hangup, is delivered first: had it
        # any effect, it would show before the interrupt's line.
        assert s.stop(signal.SIGINT) == 0
        assert [m for _, m in s.entries() if m.startswith("FOLIO: Received signal")] == \
            ["FOLIO: Received signal: interrupt"]
    finally:
        s.close()


def test_port_taken_exits_with_status_2(roots):
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("::", 8888))
    blocker.listen()
    s = Service()
    try:
        assert s.proc.wait(10) == 2
        err = s.stderr()
        assert "address already in use" in err and "asio" in err
        assert "listening" not in err
    finally:
        blocker.close()
        s.close()


def test_stop_closes_silent_connections_at_once(server):
    with connect() as idle:
        assert wait_until(lambda: server.connections() == 1), "the connection was not accepted"
        began = time.time()
        assert server.stop() == 0
        assert time.time() - began < 2
        assert Reader(idle).closed()


def test_kept_alive_connection_holds_the_stop_and_gets_connection_close(server):
    with connect() as s:
        reader = Reader(s)
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        assert reader.response().get("Connection") is None
        began = time.time()
        server.signal(signal.SIGTERM)
        server.wait_entry(lambda e: e[1].startswith("FOLIO: Begin graceful shutdown"))
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        r = reader.response()
        assert r.status == "HTTP/1.1 200 OK" and r.get("Connection") == "close"
        assert reader.closed()
        assert server.stop() == 0
        assert time.time() - began < 3
    with pytest.raises(OSError):
        connect(timeout=1)


def test_browser_holding_a_connection_lasts_the_full_stop(server):
    with connect() as s:
        reader = Reader(s)
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
        reader.response()
        began = time.time()
        assert server.stop() == 0
        assert 4.5 < time.time() - began < 7
        assert server.entries()[-1] == ("Info", "FOLIO: Execute OnShutdownHooks finish")
