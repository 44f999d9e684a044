"""The update log seen from outside: entry format, the start-of-run lines,
what never reaches it (passwords), appending across runs and a log that
cannot be opened.  A bad remote address ends these runs right after the
start lines, so nothing is fetched and nothing reboots."""

import re
from datetime import datetime, timedelta, timezone

import pytest

from expect import ENTRY, LOG, entries, messages

BAD_REMOTE = "192.168.1"   # fails the address check: no transfer is ever tried
MASK = r"\*+"


def test_entries_carry_local_time_unit_and_line(tool):
    # A zone 5 hours east of UTC that needs no zone file: an entry in UTC
    # (or in any other zone) would fall outside the window.
    zone = timezone(timedelta(hours=5))
    before = datetime.now(zone).replace(microsecond=0, tzinfo=None)
    res = tool.run("-tftp", BAD_REMOTE, "all", env={"TZ": "XYZ-5"})
    after = datetime.now(zone).replace(tzinfo=None)
    log = res.text(LOG)
    assert log.endswith("\n")
    lines = []
    for raw in log.splitlines():
        m = ENTRY.match(raw)
        assert m, raw
        stamp = datetime(*(int(g) for g in m.groups()[:6]))
        assert before - timedelta(seconds=1) <= stamp <= after + timedelta(seconds=1), raw
        lines.append(int(m.group(8)))
    assert [u for u, _, _ in entries(log)] == ["update"] * 4
    # Each entry names its own statement, not the logger's.
    assert len(set(lines)) == len(lines)


@pytest.mark.parametrize("option", ["-p", "-password"])
def test_start_lines_hide_the_password(tool, option):
    secret = "Pa55-w0rd"
    res = tool.run("-tftp", BAD_REMOTE, "all", "-u", "bob", option, secret, "-f")
    msgs = messages(res.text(LOG))
    assert re.fullmatch(r"Start update process: update -tftp %s all -u bob %s %s -f "
                        % (re.escape(BAD_REMOTE), option, MASK), msgs[0]), msgs[0]
    assert re.fullmatch(r"TransType:0, UpdateType:%u, ForceFlag:1, remote:%s, user:bob, "
                        r"password:%s" % ((tool.support_mask & 0xa3) | 0x40,
                                          re.escape(BAD_REMOTE), MASK), msgs[1]), msgs[1]
    # The first line is echoed, the second only logged.
    assert res.stdout.splitlines()[0] == msgs[0]
    assert "TransType:" not in res.stdout
    for where in (res.text(LOG), res.stdout, res.stderr):
        assert secret not in where


def test_default_password_is_not_logged_either(tool):
    res = tool.run("-ftp", BAD_REMOTE, "all")
    log = res.text(LOG)
    assert "TransType:1," in log
    assert "tivur" not in log and "tivur" not in res.stdout


def test_log_is_appended_to(tool):
    earlier = "2024-01-05 07:03:09[update 1]an earlier run\n"
    res = tool.run("-tftp", BAD_REMOTE, "all", files={LOG: earlier})
    log = res.text(LOG)
    assert log.startswith(earlier)
    assert messages(log)[1].startswith("Start update process: ")


def test_unopenable_log_still_echoes(tool):
    res = tool.run("-tftp", BAD_REMOTE, "all", dirs=[LOG])
    assert res.status == 255
    out = res.stdout.splitlines()
    assert out[0] == "Open log file %s failed" % LOG
    assert out[1].startswith("Start update process: update -tftp ")
    assert out[2:] == ["ip address  error(i)", "invalid remote address: %s" % BAD_REMOTE]


def test_over_long_command_line_is_cut_at_511_characters(tool):
    path = "p" * 600
    res = tool.run("-tftp", BAD_REMOTE, "all", "-path", path)
    assert res.status == 255
    joined = "update -tftp %s all -path %s " % (BAD_REMOTE, path)
    start = "Start update process: " + joined[:511]
    assert messages(res.text(LOG))[0] == start
    assert res.stdout.splitlines()[0] == start
