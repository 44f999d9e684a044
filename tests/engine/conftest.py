"""Check-only runs of the built `update` executable end to end, in the
device sandbox, with real servers on its loopback.  Run through ctest, or by
hand as root:

    /usr/bin/python3 -m pytest tests/engine --update-bin build/update --pkgtool build/tools/pkgtool
"""

import json
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
LIB = HERE.parent / "lib"
sys.path.insert(0, str(LIB))

import http_cases  # noqa: E402
from sandbox import File, Sandbox  # noqa: E402

import pkgfile  # noqa: E402

PYTHON = "/usr/bin/python3"
SERVERS = str(LIB / "servers.py")
DRIVE = str(HERE / "drive.py")
INSTALLED = "/usr/bin/update"
LOG = "/var/log/update.log"
REPORT = "/run/drive.json"

BOARD_TYPE = "KTB-TEST-BOARD"
INSTALLED_PUB = "R1203"
VERSION_FILE = "PUB: %s\nNEW: R1203\nINN: INNER-OLD\nBUILD: 2026-01-02 03:04:05\n" % INSTALLED_PUB


def pytest_addoption(parser):
    parser.addoption("--update-bin", default=os.environ.get("UPDATE_BIN"),
                     help="the built update executable (or $UPDATE_BIN)")
    parser.addoption("--pkgtool", default=os.environ.get("UPDATE_PKGTOOL"),
                     help="the built package builder (or $UPDATE_PKGTOOL)")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out a fixed time limit of the tool")
    if os.geteuid() != 0:
        raise pytest.UsageError("the engine suite runs the tool in the device sandbox, which needs root")
    binary = config.getoption("--update-bin")
    if not binary or not os.access(binary, os.X_OK):
        raise pytest.UsageError("give the built update executable with --update-bin (got %r)" % binary)
    pkgtool = config.getoption("--pkgtool")
    if not pkgtool or not os.access(pkgtool, os.X_OK):
        raise pytest.UsageError("give the built package builder with --pkgtool (got %r)" % pkgtool)
    pkgfile.PKGTOOL = pkgtool
    http_cases.register(config)


def pytest_collection_modifyitems(config, items):
    http_cases.skip_without_http(items)


class Run:
    """What one driven run of the tool did."""

    def __init__(self, res):
        self.res = res
        raw = res.text(REPORT)
        assert raw is not None, "drive.py left no report: status %d\n%s\n%s" % (res.status, res.stdout, res.stderr)
        report = json.loads(raw)
        self.status = report["status"]
        self.stdout = report["stdout"]
        # The tool's standard error reaches the sandbox's (drive.py leaves it alone).
        self.stderr = res.stderr
        self.polls = report["polls"]
        self.prompted = report["prompted"]
        self.decoys_alive = report["decoys_alive"]
        self.tty_restored = report["tty_restored"]
        self.signalled = report["signalled"]
        self.clients_alive = report["clients_alive"]
        self.log = res.text(LOG) or ""

    @property
    def lines(self):
        return self.stdout.splitlines()

    @property
    def err_lines(self):
        """The added lines (causes, remedies, notices) on standard error."""
        return self.stderr.splitlines()

    def exists(self, path):
        return self.res.exists(path)

    def read(self, path):
        return self.res.read(path)

    def written(self, top):
        """Files the run left under sandbox dir `top` (servers' own dirs aside)."""
        root = self.res.path(top)
        found = set()
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not d.startswith("nginx.")]
            for name in filenames:
                path = "/" + os.path.relpath(os.path.join(dirpath, name), self.res.upper)
                if self.exists(path):
                    found.add(path)
        return found

    def __repr__(self):
        return "<Run status=%d>\n%s" % (self.status, self.stdout)


class Device:
    """A recorder in the sandbox: the tool installed, a version file, a board type."""

    def __init__(self, box, binary):
        self.box = box
        self.binary = Path(binary).resolve()

    def python(self, code, files=None, timeout=300):
        """A Python script run on the device instead of the tool (which is installed)."""
        seeded = {INSTALLED: File(self.binary, 0o755), "/program/.version": VERSION_FILE}
        seeded.update(files or {})
        return self.box.run([PYTHON, "-c", code], files=seeded, proc={"board_type": BOARD_TYPE + "\n"},
                            timeout=timeout)

    def run(self, args, files=None, servers=(), pty=False, keys=b"", hang_up=False, faketime=None,
            polls=(), decoys=(), signal=None, signal_when=None, board_type=BOARD_TYPE, version=VERSION_FILE,
            dirs=(), timeout=120):
        seeded = {INSTALLED: File(self.binary, 0o755)}
        if version is not None:
            seeded["/program/.version"] = version
        seeded.update(files or {})
        drive = [PYTHON, DRIVE, "--report", REPORT]
        if pty:
            drive += ["--pty", "--keys", keys.hex()]
        if hang_up:
            drive.append("--hang-up")
        if faketime:
            drive += ["--faketime", faketime]
        for path in polls:
            drive += ["--poll", path]
        for name in decoys:
            drive += ["--decoy", name]
        if signal:
            drive += ["--signal", signal, "--signal-when", signal_when]
        argv = drive + ["--", "update"] + list(args)
        if servers:
            argv = [PYTHON, SERVERS] + list(servers) + ["--"] + argv
        res = self.box.run(argv, files=seeded, proc={"board_type": board_type + "\n"}, dirs=["/srv", *dirs],
                           timeout=timeout)
        return Run(res)


@pytest.fixture
def device(pytestconfig):
    box = Sandbox()
    yield Device(box, pytestconfig.getoption("--update-bin"))
    box.cleanup()


@pytest.fixture
def package():
    return pkgfile.build()
