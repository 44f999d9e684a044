"""The hand-over to the package's own update tool, end to end in the device
sandbox: the first stage of an update and the relaunch for words this tool
does not know.  The packaged tool is a stand-in script that records how it
was started; nothing here writes flash (the recorder scenarios do that)."""

import os
import re

import pytest

import pkgfile

PKG = "Program.bin"
TOOL_SLOT = 8  # board 8: program slot 4, the update tool four slots on
ARGS_FILE = "/run/stage2.args"
SEEN_FILE = "/run/stage2.seen"

# Records its words and what the package looks like while it runs, then
# behaves like a second stage: removes the package's own name and exits.
STAND_IN = b"""#!/bin/sh
printf '%s\\n' "$0" "$@" > /run/stage2.args
echo "$0 $*" >> /run/stage2.calls
dir=$3
if [ -e "$dir/lnAll.bin" ] && [ "$dir/lnAll.bin" -ef "$dir/Program.bin" ]; then
    echo linked > /run/stage2.seen
else
    echo unlinked > /run/stage2.seen
fi
[ "${dir%/}" = /tmp ] && [ ! -e /run/stage2.keep ] && rm -f /tmp/Program.bin
exit 0
"""


# A second stage that works for 900 s, reporting a higher rate every 100 s:
# longer than the watch's 601 s without progress of the first stage's own.
SLOW_STAND_IN = b"""#!/bin/sh
for rate in 60 62 64 66 68 70 72 74 76; do
    sleep 100
    printf $rate > /tmp/update_rate.log
done
"""
SPEED = 100  # under libfaketime: the 900 s in about 9


def package_with_tool(tool=STAND_IN, **kw):
    images = pkgfile._images()
    images[TOOL_SLOT] = tool
    return pkgfile.build(images=images, **kw)


def stage2_words(run):
    text = run.res.text(ARGS_FILE)
    return None if text is None else text.splitlines()


def in_order(lines, wanted):
    """The wanted lines appear in this order among the lines."""
    it = iter(lines)
    return all(any(line == w for line in it) for w in wanted)


def test_first_stage_hands_the_run_to_the_packaged_tool(device):
    package = package_with_tool()
    run = device.run(["-tftp", "127.0.0.1", "all", "-w"],
                     files={"/srv/tftp/" + PKG: package, "/var/runtime/log/.keep": ""},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 0, run
    # The package directory is what stands in front of its name.
    assert stage2_words(run) == ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-w", "-loop"]
    # The package kept a second name while the tool ran, and got its own back.
    assert run.res.text(SEEN_FILE) == "linked\n"
    assert in_order(run.lines, ["after encode, szUpdatePara: all  -w",
                                "Launch update cmd (/tmp/busybox update -local '/tmp/' 'all' '-w' -loop)",
                                "done!"]), run
    assert "create hard link /tmp//lnAll.bin success" in run.log
    assert not run.exists("/tmp/lnAll.bin") and not run.exists("/tmp/" + PKG)
    # The packaged tool served this run only; a later run must not take it.
    assert not run.exists("/tmp/busybox")
    # The whole board's share of "all" went through: the record names both versions.
    record = run.res.text("/var/runtime/log/update_record.log")
    assert record.startswith("Previous Verion: INNER-OLD\nUpgraded Verion: INNER-NEW\n"), run
    assert run.res.signals == []


def test_second_name_goes_when_the_tool_left_the_package_name(device):
    package = package_with_tool()
    run = device.run(["-tftp", "127.0.0.1", "all", "-w"],
                     files={"/srv/tftp/" + PKG: package, "/run/stage2.keep": ""}, servers=["--tftp", "/srv/tftp"])
    assert run.status == 0, run
    assert run.res.text(SEEN_FILE) == "linked\n"
    assert not run.exists("/tmp/lnAll.bin") and not run.exists("/tmp/" + PKG)
    assert not any(line.startswith("failed to rename") for line in run.lines), run


def test_a_file_under_the_link_name_is_left_alone(device):
    package = package_with_tool()
    run = device.run(["-tftp", "127.0.0.1", "all", "-w"],
                     files={"/srv/tftp/" + PKG: package, "/tmp/lnAll.bin": "someone else's"},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 0, run
    assert run.res.text(SEEN_FILE) == "unlinked\n"
    # No link was made, so nothing is renamed back over the package's name.
    assert "create hard link" not in run.log
    assert run.res.text("/tmp/lnAll.bin") == "someone else's"
    assert not any(line.startswith("failed to rename") for line in run.lines), run


def test_each_further_kind_is_a_run_of_its_own_in_bit_order(device):
    package = package_with_tool()
    run = device.run(["-tftp", "127.0.0.1", "program", "uImage", "-w", "-force"],
                     files={"/srv/tftp/" + PKG: package, "/var/runtime/log/.keep": ""},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 0, run
    assert run.res.text("/run/stage2.calls").splitlines() == [
        "/tmp/busybox update -local /tmp/ uImage -f -w -loop",
        "/tmp/busybox update -local /tmp/ program -f -w -loop",
    ]
    assert in_order(run.lines, ["after encode, szUpdatePara: uImage  -f -w",
                                "after encode, szUpdatePara: program  -f -w"]), run
    for label in ("uImage.bin", "Program.bin"):
        assert "create hard link /tmp//ln%s success" % label in run.log
    # Part of the board only: no update record.
    assert not run.exists("/var/runtime/log/update_record.log")


def test_local_package_reaches_the_tool_as_the_runs_copy(device):
    package = package_with_tool()
    run = device.run(["-local", "/mnt/usb", "all", "-w"], files={"/mnt/usb/" + PKG: package})
    assert run.status == 0, run
    # Copied once at the start, counted on the way; no second copy for the tool.
    assert "copied the package /mnt/usb/Program.bin into the run's copy" in run.log
    assert not any(line.startswith("update relocate") for line in run.lines), run
    assert stage2_words(run) == ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-w", "-loop"]
    assert run.res.text(SEEN_FILE) == "linked\n"
    assert run.read("/mnt/usb/" + PKG) == package


def run_damaged_package(device, word):
    """A forced run over TFTP of a package with a tool and a damaged body:
    the CRC check fails and no tool is started or left behind."""
    package = pkgfile.corrupt_body(package_with_tool())
    run = device.run(["-tftp", "127.0.0.1", "all", word, "-force"], files={"/srv/tftp/" + PKG: package},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == -4 & 0xff, run
    assert "update check crc failed." in run.lines
    assert stage2_words(run) is None
    assert not run.exists("/tmp/busybox")
    return run


def test_forced_update_never_runs_a_tool_from_a_damaged_package(device):
    run_damaged_package(device, "-w")


@pytest.mark.parametrize("words, named, handed", [
    (["all", "-web"], "unknown word '-web'", ["all", "-web"]),
    # A misspelt kind: the likely word is named, the hand-over stays.
    (["al", "-w"], "unknown word 'al' (did you mean 'all'?)", ["-w", "al"]),
    (["progam", "-foce", "-w"], "unknown words 'progam' (did you mean 'program'?), '-foce' (did you mean '-force'?)",
     ["-w", "progam", "-foce"]),
])
def test_unknown_word_goes_to_the_packaged_tool(device, words, named, handed):
    package = package_with_tool()
    run = device.run(["-tftp", "127.0.0.1"] + words, files={"/srv/tftp/" + PKG: package},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 0, run
    # A note of its own, standard output as it always was.
    assert named + "; asking the package's own update tool" in run.err_lines, run
    assert "loading Program.bin...." in run.lines
    assert not any("asking the package's own update tool" in line for line in run.lines), run
    assert stage2_words(run) == ["/tmp/busybox", "update", "-local", "/tmp/"] + handed + ["-loop"]
    assert run.res.signals == []


def test_empty_words_and_words_with_blanks_reach_the_packaged_tool_whole(device):
    package = package_with_tool()
    # An empty word and one with a blank reach the packaged tool as one word each.
    run = device.run(["-tftp", "127.0.0.1", "all", "-web", "", "my site"], files={"/srv/tftp/" + PKG: package},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 0, run
    assert stage2_words(run) == ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-web", "", "my site", "-loop"]
    assert run.res.signals == []


def test_unknown_word_with_a_damaged_package_runs_nothing(device):
    run = run_damaged_package(device, "-web")
    assert run.exists("/tmp/update_rate.log") and run.read("/tmp/update_rate.log") == b"101"


def test_unknown_word_without_a_packaged_tool(device):
    images = pkgfile._images()
    del images[TOOL_SLOT]
    run = device.run(["-tftp", "127.0.0.1", "all", "-web"], files={"/srv/tftp/" + PKG: pkgfile.build(images=images)},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 255, run
    assert "RelocateUpdate failed." in run.lines
    assert stage2_words(run) is None


# The second stage of a misspelt kind carries no FILE word at all.
@pytest.mark.parametrize("words", [["all", "-web"], ["-w", "al"]])
def test_unknown_word_in_a_relaunched_tool_is_not_relaunched_again(device, words):
    package = package_with_tool()
    run = device.run(["-local", "/mnt/usb"] + words + ["-loop"], files={"/mnt/usb/" + PKG: package})
    assert run.status == 255, run
    unknown = words[-1]
    assert "RelocateUpdate failed." in run.lines, run
    assert "the relaunched update tool does not know: " + unknown + " " in run.err_lines, run
    assert not any("asking the package's own update tool" in line for line in run.lines + run.err_lines), run
    assert stage2_words(run) is None


def test_long_package_directory_does_not_reach_the_launch_command(device):
    # A directory that fits the request but would not fit the command that
    # passes it on: the packaged tool is given the run's copy in /tmp instead.
    long_dir = "/mnt/" + "/".join(["d" * 120] * 4)
    package = package_with_tool()
    run = device.run(["-local", long_dir, "all", "-web"], files={long_dir + "/" + PKG: package})
    assert run.status == 0, run
    assert stage2_words(run) == ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-web", "-loop"]


def test_slot_past_the_table_is_refused_before_anything_is_written(device):
    # Four entries: kernel (slot 3) is there, the program's slot 4 is not.
    images = {s: bytes([0x40 + s]) * 4000 for s in range(4)}
    package = pkgfile.build(images=images, slots=4)
    run = device.run(["-tftp", "127.0.0.1", "all", "-w"], files={"/srv/tftp/" + PKG: package},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 255, run
    assert ("update All.bin refused: the package has no Program.bin image (slot 4, 4 entries in its table), "
            "nothing written.") in run.err_lines, run
    assert "update All.bin failed! ulRet=-1" in run.lines
    assert not any(line.startswith("Begin write flash") for line in run.lines), run
    assert not run.exists("/tmp/busybox")


@pytest.mark.parametrize("word", ["-w", "-web"])
def test_a_tool_entry_over_the_head_is_never_run(device, word):
    # The head is not covered by the body CRC: a tool entry pointing into it
    # would run bytes nobody checked.
    images = pkgfile._images()
    del images[TOOL_SLOT]
    package = pkgfile.build(images=images, extra=["--entry", "%d=64,0" % TOOL_SLOT])
    run = device.run(["-tftp", "127.0.0.1", "all", word], files={"/srv/tftp/" + PKG: package},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == -4 & 0xff, run
    assert any(line.startswith("update check table failed: sub image %d (" % TOOL_SLOT) for line in run.err_lines), run
    assert stage2_words(run) is None
    assert not run.exists("/tmp/busybox")

@pytest.mark.slow
def test_a_second_stage_that_keeps_reporting_is_waited_for(device):
    run = device.run(["-local", "/mnt/usb", "all", "-w"], files={"/mnt/usb/" + PKG: package_with_tool(SLOW_STAND_IN)},
                     faketime="+0 x%d" % SPEED, timeout=120)
    assert run.status == 0, run
    assert in_order(run.lines, ["Launch update cmd (/tmp/busybox update -local '/tmp/' 'all' '-w' -loop)", "done!"]), run
    assert run.res.signals == [] and run.res.reboot_calls == []


# A check-only run never hands over to the packaged tool, which might not keep
# to -check: it says so and ends without fetching, erasing or writing.
@pytest.mark.parametrize("words", [["all", "-web", "-check"], ["-check", "al"]])
def test_check_only_run_with_an_unknown_word_starts_no_packaged_tool(device, words):
    package = package_with_tool()
    run = device.run(["-tftp", "127.0.0.1"] + words, files={"/srv/tftp/" + PKG: package},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 255, run
    assert "check-only run with words this tool does not know (" in run.res.stderr, run.res.stderr
    assert "the package's own update tool is not started; nothing was fetched, erased or written" in run.res.stderr
    assert stage2_words(run) is None
    assert "loading Program.bin...." not in run.lines
    assert not run.exists("/tmp/busybox") and not run.exists("/tmp/Program.bin")
    assert run.res.signals == [] and run.res.reboot_calls == []


# The single-image load only fetches and writes: under -check it does neither.
def test_check_only_single_image_load_does_nothing(device):
    run = device.run(["-tftp", "127.0.0.1", "-debug", "uImage", "-check"], files={"/srv/tftp/uImage": b"k" * 4096},
                     servers=["--tftp", "/srv/tftp"])
    assert run.status == 255, run
    assert "check-only run: -debug loads and writes an image, so nothing was fetched, erased or written" \
        in run.res.stderr, run.res.stderr
    assert not run.exists("/tmp/uImage")
    assert run.res.signals == [] and run.res.reboot_calls == []
