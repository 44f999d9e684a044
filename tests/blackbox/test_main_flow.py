"""The ways out of the main flow, with their exit statuses and what the
device does (reboot or stay up), seen from outside the process.

A directory without a package makes the update thread fail at once, which
gives the "watch failed" rows; a single-image load of the config kind fails
at once as well.  A lock or thread
that cannot be created cannot be provoked from outside; the success rows
need a package and are the engine suite's (tests/engine).
"""

import pytest

from sandbox import File

from expect import HELP_FIRST_LINE, LOG, RESET_FILE, RUNNING, assert_reboot_routine, messages

VERSION = {"/program/.version": "PUB: V1\nINN: I1\n"}


def assert_stayed_up(res):
    assert res.signals == [], "PID 1 was signalled: %s" % res.signals
    assert res.reboot_calls == []


def test_no_arguments_print_the_help_text(tool):
    res = tool.run()
    assert res.status == 255
    assert res.stdout.startswith(HELP_FIRST_LINE + "\n")
    assert not res.exists(LOG)
    assert_stayed_up(res)


def test_applet_words(tool):
    # The applet sees its own name as word 0 and decides the exit status;
    # flashcp refuses -h with status 1 on standard error.
    res = tool.run("flashcp", "-h")
    assert (res.status, res.stdout) == (1, "")
    assert res.stderr == "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"
    # "update update ..." runs the main flow again on the shortened line.
    res = tool.run("update", "-i", files=VERSION)
    assert (res.status, res.stdout) == (0, "Inerversion: I1\n")
    assert_stayed_up(res)


@pytest.mark.parametrize("args", [
    ["-web", "10.0.0.1"],      # unrecognised words
    ["-tftp", "1.2.3.4"],      # argument count 3 fails the -tftp rule
    ["-fix"],                  # -fix wants exactly one more word
])
def test_unparsable_line_goes_to_the_relocation(tool, args):
    # Handed to the relocation before the log is opened or the RAM copy made;
    # no remote address was taken from these lines, so nothing is fetched.
    res = tool.run(*args)
    assert res.status == 255
    assert not res.exists(LOG)
    assert not res.exists("/tmp/memupdate")
    assert_stayed_up(res)


@pytest.mark.parametrize("value", ["0", "1"])
def test_fix_hook_does_nothing_and_succeeds(tool, value):
    res = tool.run("-fix", value)
    assert (res.status, res.stdout) == (0, "")
    assert not res.exists(LOG)
    assert_stayed_up(res)


def test_help_words_print_the_help_text(tool):
    for word in ("-h", "-help"):
        res = tool.run(word)
        assert res.status == 0 and res.stdout.startswith(HELP_FIRST_LINE + "\n")
        assert not res.exists(LOG)


@pytest.mark.parametrize("remote, complaint", [
    ("192.168.1", ["ip address  error(i)"]),
    ("192..1.1", ["ip address  error(j)"]),
    ("1234.1.1.1", ["ip address  error(j)"]),
    ("192.168.1.1a", []),   # a stray character fails without a message of its own
])
def test_bad_remote_address_ends_the_run_before_any_transfer(tool, remote, complaint):
    res = tool.run("-tftp", remote, "all")
    assert res.status == 255
    expected = complaint + ["invalid remote address: %s" % remote]
    assert res.stdout.splitlines()[1:] == expected
    assert messages(res.text(LOG))[2:] == expected
    assert_stayed_up(res)


def test_missing_remote_address_prints_the_help_text(tool):
    res = tool.run("-ftp", "", "all")
    assert res.status == 255
    assert res.stdout.splitlines()[1] == HELP_FIRST_LINE
    assert_stayed_up(res)


@pytest.mark.parametrize("started_as, cwd", [
    ("update", "/"),               # found through PATH
    ("/usr/bin/update", "/"),      # by its full path, as management software starts it
    ("./update", "/usr/bin"),
])
def test_second_instance_is_refused(tool, started_as, cwd):
    # A process named update is running (a sleep started by path through a
    # link of that name); the new run must see two and give up before its
    # log, however it was started itself.
    script = ("mkdir /tmp/other && ln -s /bin/sleep /tmp/other/update && /tmp/other/update 30 &\n"
              "while ! pidof update >/dev/null; do sleep 0.01; done\n"
              "cd %s && exec %s -tftp 127.0.0.1 all\n" % (cwd, started_as))
    res = tool.shell(script)
    assert res.status == 255
    assert res.stdout == RUNNING + "\n"
    assert not res.exists(LOG)
    assert not res.exists("/tmp/psResult")
    assert_stayed_up(res)


def test_a_single_instance_goes_on(tool):
    res = tool.run("-tftp", "192.168.1", "all")
    assert RUNNING not in res.stdout
    assert res.exists(LOG)
    # The RAM copy was made and the count's scratch file removed.
    assert res.read("/tmp/memupdate") == tool.binary.read_bytes()
    assert not res.exists("/tmp/psResult")


def test_ram_copy_failure_reboots(tool):
    # The tool's own path must fit 63 characters; this one has 71.
    long_path = "/opt/" + "d" * 59 + "/update"
    res = tool.run("-tftp", "127.0.0.1", "all", at=long_path, argv0=long_path)
    assert res.status == 255
    assert res.stdout.startswith("read update link failed, error: ")
    assert not res.exists(LOG)
    assert_reboot_routine(res, reset_file_present=False)
    assert res.reboot_calls == []


# A /tmp of its own that is full before the tool starts, so its RAM copy
# fails; what the run leaves there is copied out to /run.
FULL_TMP = ("mount -t tmpfs -o size=512k tmpfs /tmp\n"
            "%s"
            "dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null\n"
            "update -tftp 127.0.0.1 all; echo $? > /run/status\n"
            "cat /tmp/update_rate.log > /run/rate 2>/dev/null\n")


def test_ram_copy_failure_leaves_a_running_update_alone(tool):
    # Another update runs (a process of that name): refused, no reboot under
    # it, its progress file untouched.
    other = ("mkdir /run/other && ln -s /bin/sleep /run/other/update && /run/other/update 30 &\n"
             "while ! pidof update >/dev/null; do sleep 0.01; done\n"
             "printf 60 > /tmp/update_rate.log\n")
    res = tool.shell(FULL_TMP % other)
    assert res.text("/run/status") == "255\n", res.stdout
    assert res.stdout.splitlines()[-1] == RUNNING, res.stdout
    assert res.text("/run/rate") == "60"
    assert_stayed_up(res)


def test_ram_copy_failure_on_a_full_tmp_reboots_with_101(tool):
    # No progress file yet and not a byte free: the stale RAM copy of an
    # earlier run makes the room for the failure's 101.
    res = tool.shell(FULL_TMP % "head -c 65536 /dev/zero > /tmp/memupdate\n")
    assert res.text("/run/status") == "255\n", res.stdout
    assert res.text("/run/rate") == "101"
    assert [s.name for s in res.signals] == ["SIGTERM"] * 3, res.signals


@pytest.mark.parametrize("extra", [[], ["-wait"]])
def test_watch_failure_reboots(tool, extra):
    # No package in the directory: the update thread fails, the watch ends.
    res = tool.run("-local", "/mnt/usb", "all", *extra, files=VERSION, proc={RESET_FILE: ""})
    assert res.status == 255
    out = res.stdout.splitlines()
    assert "Update failed. System reboot soon..." in out
    assert not any(line.startswith("Update success") for line in out)
    assert "Update failed. System reboot soon..." in messages(res.text(LOG))
    # Nothing was written: the operator hears that a check-only run with the
    # same words would have said so without the reboot (standard error only).
    hint = "nothing was written; next time `update -check -local /mnt/usb all%s` tells this without a reboot" % (
        "".join(" " + w for w in extra))
    assert hint in res.stderr.splitlines(), res.stderr
    assert hint in messages(res.text(LOG))
    assert not any("update -check" in line for line in out)
    assert_reboot_routine(res, reset_file_present=True)
    assert res.reboot_calls == []


def test_check_only_watch_failure_stays_up(tool):
    files = dict(VERSION)
    files["/tmp/Program.bin"] = "left over\n"
    res = tool.run("-local", "/mnt/usb", "all", "-check", files=files, proc={RESET_FILE: ""})
    assert res.status == 255
    assert "load or update failed!err:-1" in res.stdout.splitlines()
    assert "load or update failed!err:-1" in messages(res.text(LOG))
    # Its work files are removed, the progress file (101 by now) included.
    for p in ("/tmp/Program.bin", "/tmp/update_rate.log", "/tmp/psResult"):
        assert not res.exists(p), p
    assert_stayed_up(res)
    assert res.read("/proc/" + RESET_FILE) == b""


def test_single_image_load_failure_reboots_through_the_shell(tool):
    work_files = ["/tmp/Program.bin", "/tmp/update_rate.log"]
    files = {p: "left over\n" for p in work_files}
    files["/tmp/reboot"] = File("#!/bin/sh\necho ran > /tmp/reboot.ran\n", 0o755)
    # The config kind cannot be loaded singly: the load fails before any transfer.
    res = tool.run("-debug", "-tftp", "127.0.0.1", "config", files=files,
                   proc={RESET_FILE: ""})
    assert res.status == 255
    assert "load or update failed!" in res.stdout.splitlines()
    # The clean-up ran, then "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > ...".
    for p in work_files:
        assert not res.exists(p), p
    assert res.text("/tmp/reboot.ran") == "ran\n"
    assert res.reboot_calls == ["reboot"]
    assert res.read("/proc/" + RESET_FILE) == b"r\n"
    assert res.signals == []  # this way out does not signal PID 1
