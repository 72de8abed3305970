import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import service  # noqa: E402


@pytest.fixture
def roots():
    service.reset_roots()
    return service


@pytest.fixture
def start(roots):
    """Starts the binary (arguments as service.Service) and stops it after the test."""
    started = []

    def run(**kwargs):
        s = service.Service(**kwargs)
        started.append(s)
        s.wait_listening()
        return s

    yield run
    for s in started:
        s.close()


@pytest.fixture
def server(start):
    return start()
