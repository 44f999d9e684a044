"""The operator prompt before a boot loader update, typed on a
pseudo-terminal, and the watch's stall limit while nobody answers."""

import re

import pytest

PROMPT = "\r\nplease make sure the device will not be powered off or rebooted while updating!" \
         "\r\nplease confirm (y/n):"
QUIT = "\r\nuser quit updating u-boot.bin!\n"
# What a writing run does once it has gone past the prompt: the environment
# step. A check-only run leaves the environment alone and says so instead.
ENV_STEP = re.compile(r"\n(failed to update back env iRet -?\d+\.|success to update envcrc bakenvcrc\. "
                      r"|no need to update envcrc bakenvcrc\. )\n")
ENV_LEFT = "check-only run: the boot-loader environment is left as it is"


def went_on_to_the_environment_step(run):
    return ENV_LEFT in run.res.stderr and not ENV_STEP.search(run.stdout)
# A relaunched second stage (-loop) asks; -check keeps the run away from flash.
SECOND_STAGE = ["-local", "/mnt/usb", "u-boot", "-loop", "-check"]


@pytest.fixture
def ask(device, package):
    def run(keys=b"", hang_up=False, args=SECOND_STAGE, **kw):
        return device.run(args, files={"/mnt/usb/Program.bin": package}, pty=True, keys=keys, hang_up=hang_up,
                          **kw)
    return run


WATCH_START = "Begin to start watch!\n"


def after_prompt(run):
    """What the run printed after the prompt. The main thread's first watch
    line is the other thread's output, not the prompt's: it usually comes
    before the prompt, but a slow build (the sanitizers) may print it after
    it or between its two lines, so it is taken out wherever it stands."""
    stdout = run.stdout.replace(WATCH_START, "", 1)
    assert PROMPT in stdout, run
    return stdout.split(PROMPT, 1)[1]


@pytest.mark.parametrize("keys", [b"y\r", b"yes\r", b"\x1b[A\x1b[D\by\r", b"yex\bs\r"],
                         ids=["y", "yes", "arrows and backspace on empty, then y", "corrected yes"])
def test_yes_goes_on(ask, keys):
    run = ask(keys)
    after_prompt(run)
    assert QUIT not in run.stdout
    assert went_on_to_the_environment_step(run), run
    assert "warning: it will be a risk to update u-boot!" in run.lines
    assert run.tty_restored is True


def test_keys_that_change_nothing_echo_nothing(ask):
    rest = after_prompt(ask(b"\x1b[A\x1b[B\b\by\r"))
    # Only the stored answer is echoed: no arrow letter, no erasing.
    assert rest.startswith("y") and not rest.startswith("yA") and "\b" not in rest


@pytest.mark.parametrize("keys, hang_up", [
    (b"Y\r", False), (b"YES\r", False), (b"n\r", False), (b"\r", False), (b"\x1b[Ayes\x1b[D\bx\r", False),
    (b"", True), (b"yes", True), (b"yes\x03", False),
], ids=["Y", "YES", "n", "empty", "edited to yex", "end of input", "yes without carriage return, then end",
        "Ctrl-C: no at once, without a carriage return"])
def test_anything_else_stops(ask, keys, hang_up):
    run = ask(keys, hang_up=hang_up)
    after_prompt(run)
    assert QUIT in run.stdout, run
    assert run.status == 255
    wanted = ["err:-1!", "load or update failed!err:-1"]
    assert [line for line in run.lines if line in wanted] == wanted
    # Stopped before the decision.
    assert "check update valid failed." not in run.lines
    assert "BoardType:" not in run.log
    assert run.res.signals == [] and run.res.reboot_calls == []


def test_first_stage_does_not_ask(ask):
    run = ask(b"n\r", args=["-local", "/mnt/usb", "u-boot", "-check"])
    assert not run.prompted
    assert QUIT not in run.stdout
    assert went_on_to_the_environment_step(run), run


SPEED = 100  # 601 seconds of the tool's in about 6


@pytest.mark.slow
def test_faketime_scales_sleeps(device):
    # The stall case relies on it; without it that case would take ten minutes.
    # The tool starts under the preload (a sanitizer build included) ...
    run = device.run([], faketime="+0 x%d" % SPEED)
    assert run.status == 255 and run.stdout.startswith("Update v2.01\n"), run
    # ... and a sleep of 30 s is over in a fraction of that.
    res = device.box.run(["/usr/bin/python3", "-c", "import subprocess,os;"
                          "env=dict(os.environ,LD_PRELOAD='%s',FAKETIME='+0 x%d');"
                          "subprocess.run(['/bin/sleep','30'],env=env,check=True)"
                          % ("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", SPEED)], timeout=60)
    assert res.status == 0
    assert res.elapsed < 3, "libfaketime did not speed up sleep(): %.1f s" % res.elapsed


@pytest.mark.slow
def test_stall_limit_while_the_prompt_waits(ask):
    run = ask(faketime="+0 x%d" % SPEED, timeout=90)
    assert run.status == -5 & 0xff, run
    # The prompt's line never ended: the result follows it on the same line.
    assert after_prompt(run) == "load or update failed!err:-5\n", run
    # The console gets its settings back although nobody answered.
    assert run.tty_restored is True
    # A stall is not a failure report of the thread: no "err:" line of the watch.
    assert not any(re.fullmatch(r"err:-?\d+!", line) for line in run.lines)
    assert QUIT not in run.stdout
    assert run.res.elapsed < 60
    assert run.res.signals == [] and run.res.reboot_calls == []
