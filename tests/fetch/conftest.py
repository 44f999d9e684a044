import os
import random
import re
import shlex
import sys
from pathlib import Path

import pytest

LIB = Path(__file__).resolve().parents[1] / "lib"
sys.path.insert(0, str(LIB))

import http_cases  # noqa: E402
import sandbox  # noqa: E402

SERVERS = str(LIB / "servers.py")
PYTHON = "/usr/bin/python3"


def pytest_configure(config):
    config.addinivalue_line("markers", "stall: waits out a time-out (libcurl's 30-second low-speed limit, the TFTP client's own)")
    http_cases.register(config)


def pytest_collection_modifyitems(config, items):
    http_cases.skip_without_http(items)


def make_package(size, inner="V1.0.0.1 build 2026-12-20", pub="V1.0.0.1", crc="1234abcd",
                 compat="board-a,board-b", seed=7):
    """Bytes shaped like a package head (256-byte version head, 1792-byte
    compatibility list) followed by pseudo-random bytes; size may be shorter
    than the head."""
    head = ("%s$x$%s$%s" % (inner, pub, crc)).encode().ljust(256, b"\0")
    lst = compat.encode().ljust(1792, b"\0")
    rng = random.Random(seed)
    body = rng.randbytes(max(0, size - len(head) - len(lst)))
    return (head + lst + body)[:size]


class FetchRun:
    """One driver call in a fresh sandbox, with servers up."""

    def __init__(self, res):
        self.res = res
        # On a pseudo-terminal every line ends in CR LF; in-place redraws keep their lone CRs.
        self.tty_output = res.stdout
        self.stdout = res.stdout.replace("\r\n", "\n")
        m = re.search(r"^result=(-?\d+)$", self.stdout, re.M)
        assert m, "driver printed no result: status %d\n%s\n%s" % (res.status, res.stdout, res.stderr)
        self.result = int(m.group(1))
        # The driver itself ends with 0; anything else is a crash or a
        # sanitizer report.
        assert res.status == 0, "driver ended with %d:\n%s" % (res.status, res.stderr)
        err, rate, done = re.search(r"^status=(-?\d+)/(-?\d+)/(-?\d+)$", self.stdout, re.M).groups()
        self.err, self.rate, self.done = int(err), int(rate), int(done)
        h = re.search(r"^head=(.*)$", self.stdout, re.M)
        self.head = h.group(1) if h else None
        ls = re.search(r"^list=(.*)$", self.stdout, re.M)
        self.list = ls.group(1) if ls else None
        self.log = res.text("/var/log/update.log") or ""

    def read(self, path):
        return self.res.read(path)

    def exists(self, path):
        return self.res.exists(path)

    def echoed(self, line):
        """How often LINE was echoed as a whole line."""
        return self.stdout.splitlines().count(line)

    def noted(self, line):
        """How often LINE was added on standard error as a whole line."""
        return self.res.stderr.splitlines().count(line)


@pytest.fixture
def fetch():
    driver = os.environ.get("FETCH_DRIVER")
    if not driver or not os.access(driver, os.X_OK):
        pytest.fail("FETCH_DRIVER must name the built fetch_driver (ctest sets it)")
    if os.geteuid() != 0:
        pytest.fail("the fetch suite runs real servers in the device sandbox: it needs root")
    box = sandbox.Sandbox()

    def run(driver_args, servers=(), files=None, env=None, timeout=150, terminal=False):
        command = [driver] + [str(a) for a in driver_args]
        if terminal:
            # The driver's standard output a pseudo-terminal, as on the recorder's console.
            command = ["script", "-qefc", shlex.join(command), "/dev/null"]
        argv = [PYTHON, SERVERS] + list(servers) + ["--"] + command
        res = box.run(argv, files=files, dirs=["/srv"], env=env, timeout=timeout)
        return FetchRun(res)

    yield run
    box.cleanup()
