"""Standard output and standard error when their readers stall or read
without waiting: the service goes on answering, stops in time, and every
line that gets out is whole. Also log entries that a request tries to forge,
and a .env that leads to a device."""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from service import BIN, ENTRY, Reader, connect, get

OPEN_LABEL = "收到网盘调用：".encode()
WARNING = ("Warn", "envfile 装载 .env 文件失败")
FINISH = "FOLIO: Execute OnShutdownHooks finish"


def link_env(target):
    def link():
        if target == "fifo":
            os.mkfifo(".env")
        else:
            os.symlink(target, ".env")
    return link


@pytest.mark.parametrize("target,env,dev,warned", [
    ("/dev/null", {"dev": "true"}, True, False),
    ("/dev/null", {}, False, False),
    ("/dev/zero", {"dev": "true"}, False, True),
    ("fifo", {"dev": "true"}, False, True),
])
def test_env_file_on_a_device(start, target, env, dev, warned):
    s = start(env=env, preexec=link_env(target))
    entries = s.entries()
    assert (WARNING in entries) == warned
    assert any(level == "Debug" for level, _ in entries) == dev
    assert ("Info", "FOLIO: HTTP server listening on address=[::]:8888") in entries
