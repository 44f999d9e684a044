"""The update journal as check-only runs and the version display see it: a
journal left by a run that was cut off (written here by hand, as the tool
writes it) lets its own package pass whatever the version file says, a
journal of another package or one torn in its write changes nothing, and
"-v" / "-i" name an open journal on standard error.  No run here writes
flash; every one is check-only or a display."""

import pytest

import pkgfile

JOURNAL = "/var/runtime/update.journal"
CHECK = ["-local", "/mnt/usb", "all", "-check"]
NOT_NEWER = "Local version bigger than or equal as update version, not need update!"


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def journal_for(package, kinds=0x0A3, crc=None):
    """The journal a run of `package` leaves open, as the tool writes it."""
    inner, _, pub, crc_text = package[:256].split(b"\0")[0].split(b"$")[:4]
    body = b"UPDATE-JOURNAL 1\nPUB:%s\nINN:%s\nCRC:%d\nKINDS:0x%03x\nOWNER:1 old-boot\n" % (
        pub, inner, int(crc_text) if crc is None else crc, kinds)
    return body + b"SUM:0x%08x\n" % fnv1a(body)


@pytest.mark.parametrize("case, version, journal, status", [
    # The package's own update was cut off: a version file that already
    # shows it (NOR: a half-written program file system) or none at all.
    ("same version, own journal", "same", "own", 0),
    ("no version file, own journal", None, "own", 0),
    # Nothing else passes that would not pass without it.
    ("same version, another package's journal", "same", "other", -2),
    ("same version, journal torn in its write", "same", "torn", -2),
])
def test_check_only_run(device, case, version, journal, status):
    package = pkgfile.build(pub="R1203")  # what the device's version file says
    text = {"own": journal_for(package), "other": journal_for(package, crc=1),
            "torn": journal_for(package)[:40]}[journal]
    files = {"/mnt/usb/Program.bin": package, JOURNAL: text}
    kw = {"version": None} if version is None else {}
    run = device.run(CHECK, files=files, **kw)
    assert run.status == status & 0xFF, run
    assert (NOT_NEWER in run.lines) == (status != 0 and version is not None), run
    reported = "the update of R1203 (inner version INNER-NEW" in run.log
    assert reported == (journal == "own"), run.log
    assert ("the update of R1203" in run.res.stderr) == (journal == "own"), run.res.stderr
    # A check-only run leaves the journal to the run that completes it.
    assert run.read(JOURNAL) == text
    assert run.res.signals == [] and run.res.reboot_calls == []


def test_version_display_names_an_open_journal(device):
    package = pkgfile.build(pub="R1205")
    for word in ("-v", "-i"):
        run = device.run([word], files={JOURNAL: journal_for(package, kinds=0x003)})
        assert run.status == 0, run
        assert ("an update of R1205 (inner version INNER-NEW, body CRC %s: uImage, program) was interrupted"
                % package[:256].split(b"\0")[0].split(b"$")[3].decode()) in run.res.stderr, run.res.stderr
        # Standard output keeps its own lines.
        assert not any("interrupted" in line for line in run.lines), run
    run = device.run(["-v"])
    assert "interrupted" not in run.res.stderr
