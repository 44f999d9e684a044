"""What the executable's fixed texts and log entries look like."""

import re

# One log entry: date, time, [unit line], message.
ENTRY = re.compile(r"^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})"
                   r"\[(update|update_comm|update_nvram|ver_cmp) (\d+)\](.*)$")
HELP_FIRST_LINE = "Update v2.01"
RUNNING = "Update is running, please wait."
LOG = "/var/log/update.log"
RESET_FILE = "rmc/test"  # under /proc
REBOOT_PAUSES = (6, 2, 1)


def entries(log_text):
    """The log as (unit, line, message) triples; fails on a malformed line."""
    out = []
    for raw in log_text.splitlines():
        m = ENTRY.match(raw)
        assert m, "not a log entry: %r" % raw
        out.append((m.group(7), int(m.group(8)), m.group(9)))
    return out


def messages(log_text):
    return [msg for _, _, msg in entries(log_text)]


def assert_reboot_routine(res, reset_file_present):
    """Three SIGTERMs from the tool to PID 1 after pauses of 6, 2 and 1 s,
    then 'r' written into /proc/rmc/test where that file exists."""
    terms = res.signals_named("SIGTERM")
    assert [s.name for s in res.signals] == ["SIGTERM"] * 3, res.signals
    assert {s.pid for s in terms} == {res.pid}, "sent by someone else: %s" % terms
    # Sleeps are never shorter than asked, but a signal is recorded when PID 1
    # gets to run: one recorded late makes the next gap look short. Only the
    # time from the start to each signal has a safe lower bound.
    times = [s.t for s in terms]
    elapsed = 0
    for pause, t in zip(REBOOT_PAUSES, times):
        elapsed += pause
        assert t >= elapsed - 0.05, "signals at %s" % [round(x, 2) for x in times]
    if reset_file_present:
        assert res.read("/proc/" + RESET_FILE) == b"r"
    else:
        assert not res.exists("/proc/" + RESET_FILE)
