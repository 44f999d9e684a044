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
# Each round starts two check-only runs and notes, on one clock, when each
# was started, when each printed each line and when each ended.
TWO_STARTS = r"""
import json, os, selectors, subprocess, time
rounds = []
for _ in range(%d):
    argv = ["update", "-local", "/mnt/usb", "all", "-check"]
    runs = []
    for _ in range(2):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        runs.append({"proc": p, "started": time.monotonic(), "lines": [], "text": b""})
    sel = selectors.DefaultSelector()
    for r in runs:
        sel.register(r["proc"].stdout, selectors.EVENT_READ, r)
    while sel.get_map():
        for key, _ in sel.select():
            r = key.data
            chunk = os.read(key.fileobj.fileno(), 65536)
            if not chunk:
                sel.unregister(key.fileobj)
                continue
            r["text"] += chunk
            r["lines"] += [time.monotonic()] * chunk.count(b"\n")
    for r in runs:
        r["status"] = r["proc"].wait()
        r["ended"] = time.monotonic()
    rounds.append([{k: r[k] for k in ("status", "started", "ended", "lines")} | {"out": r["text"].decode("latin-1")}
                   for r in runs])
with open("/run/rounds.json", "w") as f:
    json.dump(rounds, f)
""" % ROUNDS


def test_two_check_only_starts_at_once(device, package):
    res = device.python(TWO_STARTS, files={"/mnt/usb/" + PKG: package})
    assert res.status == 0, res.stderr
    rounds = json.loads(res.text("/run/rounds.json"))
    refused = 0
    for n, (a, b) in enumerate(rounds):
        # The second start came while the first ran: the round raced them.
        assert b["started"] < a["ended"] and a["started"] < b["ended"], (n, a, b)
        outcome = sorted([(a["status"], a["out"] == RUNNING + "\n"), (b["status"], b["out"] == RUNNING + "\n")])
        # One is refused before it does anything, or both ran one after the other.
        assert outcome in ([(0, False), (255, True)], [(0, False), (0, False)]), (n, a["out"], b["out"])
        if outcome[1][1]:
            refused += 1
        else:
            first, second = sorted((a, b), key=lambda r: r["lines"][0])
            assert first["lines"][-1] < second["lines"][0], (n, "both runs printed at the same time", a, b)
    # Started together, the runs met at the instance check in most rounds.
    assert refused >= ROUNDS // 2, (refused, ROUNDS)
    assert_stayed_up(res)


@pytest.mark.parametrize("servers, args", [
    (["--tftp", "/srv"], ["-tftp", "127.0.0.1"]),
    (["--ftp", "/srv", FTP_USER, FTP_PASSWORD], ["-ftp", "127.0.0.1", "-username", FTP_USER,
                                                 "-password", FTP_PASSWORD]),
], ids=["tftp", "ftp"])
def test_fetch_without_a_writable_log(device, package, servers, args):
    # A directory where the log should be: the run goes on without a log.
    run = device.run(args + ["all", "-check"], files={"/srv/" + PKG: package}, servers=servers,
                     dirs=[LOG])
    assert run.status == 0, run
    assert run.lines[0] == "Open log file %s failed" % LOG
    assert run.lines.count("done!") == 1
    assert "load bin file failed! please try again!" not in run.lines
    assert run.read(TMP_PACKAGE) == package
    assert_stayed_up(run.res)


@pytest.mark.http
def test_signal_at_the_prompt_restores_the_console(device, package):
    # The package was downloaded in full before the prompt: it stays.
    run = device.run(["-orvane", "http://127.0.0.1/" + PKG, "u-boot", "-loop", "-check"],
                     files={"/srv/www/" + PKG: package}, servers=["--http", "/srv/www"], pty=True,
                     signal="SIGTERM", signal_when="prompt")
    assert run.prompted and run.signalled, run
    assert run.status == SIGTERM_STATUS, run
    assert run.tty_restored is True
    assert run.read(TMP_PACKAGE) == package
    assert_stayed_up(run.res)


@pytest.mark.parametrize("servers, args", [
    (["--tftp", "/srv/www", "--tftp-stall", "1"], ["-tftp", "127.0.0.1"]),
    pytest.param(["--fault", "/srv/www"], ["-orvane", "http://127.0.0.1:8080/stall/5000/" + PKG],
                 marks=pytest.mark.http),
], ids=["tftp", "http"])
@pytest.mark.parametrize("signal", ["SIGTERM", "SIGINT", "SIGHUP"])
def test_signal_during_a_download(device, package, servers, args, signal):
    # Each server sends a part of the package and then nothing more.
    run = device.run(args + ["all", "-check"], files={"/srv/www/" + PKG: package}, servers=servers,
                     signal=signal, signal_when=TMP_PACKAGE + ":1")
    assert run.signalled, run
    assert run.status == 128 + {"SIGTERM": 15, "SIGINT": 2, "SIGHUP": 1}[signal], run
    assert run.clients_alive == []
    # No part of a package is left for the next run to take as the whole.
    assert not run.exists(TMP_PACKAGE)
    # And the operator hears why the run ended, on standard error.
    ended = "%s ended the download; the part of %s that had come in is removed." % (signal, TMP_PACKAGE)
    assert ended in run.err_lines, run.stderr
    assert "ended the download" not in run.stdout
    assert_stayed_up(run.res)


FORGED = "2026-01-01 00:00:00[update 1]forged entry"
ENTRY_START = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[")


def test_control_characters_from_a_package_are_escaped(device):
    package = pkgfile.build(inner="INNER-NEW\n" + FORGED + "\x1b[2J", pub="R1205\x1b[31m\n" + FORGED)
    run = device.run(["-local", "/mnt/usb", "all", "-check"], files={"/mnt/usb/" + PKG: package})
    for text in (run.log, run.stdout):
        assert "\x1b" not in text
        assert not any(line.startswith(FORGED) for line in text.splitlines()), text
    # The package's text is still there to read, escaped.
    assert "INNER-NEW\\n" + FORGED + "\\x1b[2J" in run.log
    assert "R1205\\x1b[31m\\n" + FORGED in run.log
    # Every line of the log is the program's own: an entry or a line of its
    # one multi-line message (the version comparison).
    for line in run.log.splitlines():
        assert ENTRY_START.match(line) or re.match(r"(Local|Image) (Inner|Pub)Version: ", line), line


def test_control_characters_from_the_command_line_are_escaped(device):
    run = device.run(["-local", "/mnt/usb\n" + FORGED + "\x1b[2J", "all", "-check"])
    for text in (run.log, run.stdout):
        assert "\x1b" not in text
        assert not any(line.startswith(FORGED) for line in text.splitlines()), text
    assert "/mnt/usb\\n" + FORGED + "\\x1b[2J" in run.log


@pytest.mark.http
def test_cloud_address_credentials_are_masked(device, package):
    url = "http://fw:Secr3t-pw@127.0.0.1/%s?token=T0ken-value&lang=en" % PKG
    run = device.run(["-orvane", url, "all", "-check"], files={"/srv/www/" + PKG: package},
                     servers=["--http", "/srv/www"])
    assert run.status == 0, run
    shown = "http://fw:******@127.0.0.1/%s?token=******&lang=******" % PKG
    assert run.lines[0] == "Start update process: update -orvane %s all -check " % shown
    assert shown in run.log
    for text in (run.log, run.stdout):
        assert "Secr3t-pw" not in text and "T0ken-value" not in text


@pytest.mark.http
@pytest.mark.parametrize("url, servers", [
    ("file:///srv/www/" + PKG, []),
    ("http://127.0.0.1:8080/goto/file:///srv/www/" + PKG, ["--fault", "/srv/www"]),
    ("http://127.0.0.1:8080/goto/ftp://%s:%s@127.0.0.1/%s" % (FTP_USER, FTP_PASSWORD, PKG),
     ["--fault", "/srv/www", "--ftp", "/srv/www", FTP_USER, FTP_PASSWORD]),
], ids=["file address", "redirect to file", "redirect to ftp"])
def test_cloud_transfer_is_http_only(device, package, url, servers):
    run = device.run(["-orvane", url, "all", "-check"], files={"/srv/www/" + PKG: package}, servers=servers)
    assert run.status == 4, run
    assert any(line.startswith("Fail to call curl_easy_perform, err:") for line in run.lines), run
    assert not run.exists(TMP_PACKAGE)
    assert_stayed_up(run.res)
