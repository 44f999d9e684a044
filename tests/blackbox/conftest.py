"""Black-box tests of the built `update` executable, each case in a fresh
device sandbox (tests/sandbox/run).  Run through ctest, or by hand as root:

    /usr/bin/python3 -m pytest tests/blackbox --update-bin build/update [--board-id 8]
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))

from sandbox import File, Sandbox  # noqa: E402

# supportMask of each board profile: the FILE words and the help text depend on it.
SUPPORT_MASK = {0: 0xff, 1: 0x1f, 2: 0x1f, 3: 0x7ff, 4: 0xff, 5: 0x107f, 6: 0x8ff, 7: 0x7ff,
                8: 0xff, 9: 0xdf}
INSTALLED = "/usr/bin/update"  # short, so the tool's own path fits its 63 characters


def pytest_addoption(parser):
    parser.addoption("--update-bin", default=os.environ.get("UPDATE_BIN"),
                     help="the built update executable (or $UPDATE_BIN)")
    parser.addoption("--board-id", type=int, default=int(os.environ.get("UPDATE_BOARD_ID", "8")),
                     help="board id the executable was built for (default 8)")


def pytest_configure(config):
    if os.geteuid() != 0:
        raise pytest.UsageError("the black-box tests run the tool in the device sandbox, "
                                "which needs root: run them as root")
    binary = config.getoption("--update-bin")
    if not binary or not os.access(binary, os.X_OK):
        raise pytest.UsageError("give the built update executable with --update-bin "
                                "(got %r)" % binary)
    if config.getoption("--board-id") not in SUPPORT_MASK:
        raise pytest.UsageError("--board-id must be 0 to 9")


class Tool:
    """The executable installed in a fresh sandbox per run."""

    def __init__(self, box, binary, board_id):
        self.box = box
        self.binary = Path(binary).resolve()
        self.board_id = board_id
        self.support_mask = SUPPORT_MASK[board_id]

    def _files(self, files, at):
        merged = {at: File(self.binary, 0o755)}
        merged.update(files or {})
        return merged

    def run(self, *args, files=None, at=INSTALLED, argv0="update", **kw):
        """update ARGS, started the way the shell starts it (word 0 "update",
        found through PATH) unless argv0/at say otherwise."""
        return self.box.run([argv0 or at, *args], files=self._files(files, at), **kw)

    def shell(self, script, files=None, at=INSTALLED, **kw):
        """A dash script run with the executable installed."""
        return self.box.run(["/bin/sh", "-c", script], files=self._files(files, at), **kw)


@pytest.fixture
def box():
    sandbox = Sandbox()
    yield sandbox
    sandbox.cleanup()


@pytest.fixture
def tool(box, pytestconfig):
    return Tool(box, pytestconfig.getoption("--update-bin"), pytestconfig.getoption("--board-id"))
