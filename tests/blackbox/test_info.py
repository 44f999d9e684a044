"""update -v and -i: the installed version file, board type and boot loader
revision, shown without opening the log or making the RAM copy."""

import pytest

from expect import LOG

FULL = ("PUB: V5.0.1\n"
        "NEW: V5.0.2\n"
        "INN: 5.0.1.2023\n"
        "BUILD: 2023-07-14 12:30:01\n")


def version_lines(pub, new, inn, board, uboot, date, time):
    return ("Current version: %s\nNew Pub version: %s\nInerversion: %s\n"
            "Board type: %s\nUboot version: %s\nBuild date: %s %s\n"
            % (pub, new, inn, board, uboot, date, time))


def test_version_shows_all_six_lines_and_touches_nothing(tool):
    res = tool.run("-v", files={"/program/.version": FULL},
                   proc={"board_type": "board-x\n", "uboot_rev": "2019.04-r7\n"})
    assert res.status == 0
    assert res.stdout == version_lines("V5.0.1", "V5.0.2.230714", "5.0.1.2023", "board-x",
                                       "2019.04-r7", "2023-07-14", "12:30:01")
    # An information request neither opens the log nor copies itself to RAM.
    assert not res.exists(LOG)
    assert not res.exists("/tmp/memupdate")
    assert res.signals == [] and res.reboot_calls == []


def test_inner_version_shows_only_the_inner_version(tool):
    for word in ("-i", "-innerversion"):
        res = tool.run(word, files={"/program/.version": FULL})
        assert (res.status, res.stdout) == (0, "Inerversion: 5.0.1.2023\n")


@pytest.mark.parametrize("files, shown", [
    # /program/.version wins even when it lacks lines that /.version has.
    ({"/program/.version": "PUB: P1\n", "/.version": FULL},
     ("P1", "Unknown.000000", "Unknown", "", "")),
    ({"/.version": FULL}, ("V5.0.1", "V5.0.2.230714", "5.0.1.2023", "2023-07-14", "12:30:01")),
    # Words: blanks after the key skipped, the word ends at white space,
    # keys only at the first column, the later line wins, a key without a
    # word keeps the earlier value, BUILD with a date only.
    ({"/program/.version": "PUB:   V1.2\nNEW:V7 beta\n INN: indented\nINN: I1\nINN: I2\n"
                           "PUB:\nBUILD: 2024-01-05\n"},
     ("V1.2", "V7.240105", "I2", "2024-01-05", "")),
    # Over-long values are cut to their buffers: 127, 10 and 8 characters.
    ({"/program/.version": "PUB: %s\nBUILD: 2023-07-14-extra 12:30:01.999\n" % ("A" * 200)},
     ("A" * 127, "Unknown.230714", "Unknown", "2023-07-14", "12:30:01")),
])
def test_version_file_reading(tool, files, shown):
    pub, new, inn, date, time = shown
    res = tool.run("-v", files=files)
    assert res.status == 0
    assert res.stdout == version_lines(pub, new, inn, "Unknown", "Unknown", date, time)


def test_without_any_version_file_everything_is_unknown(tool):
    res = tool.run("-v")
    assert res.status == 0
    # A script reading the lines by position reads them as they always were;
    # the cause is a note on standard error.
    assert res.stdout == "open version file error\n" + version_lines(
        "Unknown", "Unknown.000000", "Unknown", "Unknown", "Unknown", "", "")
    assert res.stderr.splitlines()[0] == "cannot open the version file /.version: No such file or directory"


@pytest.mark.parametrize("content, shown", [
    ("board-x\n", "board-x"),
    ("first\nsecond\n", "first"),
    ("no-line-end", "no-line-en"),   # the last character is taken as the line end
    ("B" * 300 + "\n", "B" * 127),
    ("\n", ""),
])
def test_board_type_and_uboot_revision_lines(tool, content, shown):
    res = tool.run("-v", files={"/program/.version": FULL},
                   proc={"board_type": content, "uboot_rev": content})
    assert "Board type: %s\nUboot version: %s\n" % (shown, shown) in res.stdout


def test_version_words_in_an_update_request(tool):
    # "-v" clears the kinds gathered before it: an information request.
    res = tool.run("all", "-v", files={"/program/.version": FULL})
    assert res.status == 0 and res.stdout.startswith("Current version: V5.0.1\n")
    # Kinds after it make an update request (without the first-stage mark);
    # with no remote address it ends at the remote check, log open.
    res = tool.run("-v", "all", files={"/program/.version": FULL})
    assert res.status == 255
    assert "Current version" not in res.stdout
    assert res.stdout.startswith("Start update process: update -v all \nUpdate v2.01\n")
    assert "TransType:0, UpdateType:%u," % (tool.support_mask & 0xa3) in res.text(LOG)
