"""The tool under pressure from outside: two starts at once, an update log
that cannot be written, a signal in the middle of a run, and text from a
package or the command line that tries to pass for something else."""

import json
import re

import pytest

import pkgfile

RUNNING = "Update is running, please wait."
TMP_PACKAGE = "/tmp/Program.bin"
LOG = "/var/log/update.log"
PKG = "Program.bin"
FTP_USER, FTP_PASSWORD = "tester", "s3cret"
SIGTERM_STATUS = 128 + 15


def assert_stayed_up(res):
    assert res.signals == [], res.signals
    assert res.reboot_calls == []


ROUNDS = 20
TWO_STARTS = r"""
import json, subprocess
rounds = []
for _ in range(%d):
    argv = ["update", "-local", "/mnt/usb", "all", "-check"]
    runs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL) for _ in range(2)]
    rounds.append([(p.wait(), p.stdout.read().decode("latin-1")) for p in runs])
with open("/run/rounds.json", "w") as f:
    json.dump(rounds, f)
""" % ROUNDS


def test_two_check_only_starts_at_once(device, package):
    res = device.python(TWO_STARTS, files={"/mnt/usb/" + PKG: package})
    assert res.status == 0, res.stderr
    rounds = json.loads(res.text("/run/rounds.json"))
    for n, ((status_a, out_a), (status_b, out_b)) in enumerate(rounds):
        outcome = sorted([(status_a, out_a == RUNNING + "\n"), (status_b, out_b == RUNNING + "\n")])
        # One is refused before it does anything, or both ran one after the other.
        assert outcome in ([(0, False), (255, True)], [(0, False), (0, False)]), (n, out_a, out_b)
    assert_stayed_up(res)
