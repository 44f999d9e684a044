"""Tests of the device sandbox itself (tests/sandbox/run)."""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))

from sandbox import Sandbox  # noqa: E402


def pytest_configure(config):
    if os.geteuid() != 0:
        raise pytest.UsageError("the device sandbox needs root: run these tests as root")


@pytest.fixture
def box():
    sandbox = Sandbox()
    yield sandbox
    sandbox.cleanup()
