"""The sandbox's promises that every suite run in it relies on."""

import os
import subprocess
import time
from pathlib import Path

from sandbox import File

RUN = str(Path(__file__).resolve().parent / "run")


def sh(box, script, **kw):
    return box.run(["/bin/sh", "-c", script], **kw)


def test_pid1_records_signals_and_reports_the_exit_status(box):
    # (Signals pending at the same moment come in number order, and a standard
    # signal sent twice before PID 1 takes it counts once: hence the pauses.)
    res = sh(box, "kill -TERM 1; sleep 0.1; kill -USR1 1; sleep 0.2; kill -TERM 1; exit 7")
    assert res.status == 7 and res.exit_code == 7
    assert [s.name for s in res.signals] == ["SIGTERM", "SIGUSR1", "SIGTERM"]
    assert {s.pid for s in res.signals} == {res.pid}
    # PID 1 notes a signal when it gets to run, so only the order of the times is sure.
    assert res.signals[0].t <= res.signals[1].t <= res.signals[2].t
    res = sh(box, "kill -KILL $$")
    assert (res.status, res.exit_code, res.signal) == (137, None, 9)


def test_leftover_processes_end_with_the_command(box):
    started = time.monotonic()
    res = sh(box, "sleep 100 & sleep 100 & echo bye")
    assert res.stdout == "bye\n" and time.monotonic() - started < 30


def test_writes_stay_in_the_upper_dir(box):
    probe = "/etc/update-sandbox-probe"
    res = sh(box, "ls -A /tmp /run /var/log; echo x > %s; echo y > /tmp/t; echo z > /var/log/l; "
                  "rm /etc/hostname" % probe)
    assert res.status == 0
    assert not os.path.exists(probe)
    assert (res.text(probe), res.text("/tmp/t"), res.text("/var/log/l")) == ("x\n", "y\n", "z\n")
    assert not res.exists("/etc/hostname") and os.path.exists("/etc/hostname")
    # /tmp and /var start empty but for a checkout that lies below them (kept
    # visible so a clone under /tmp runs its own build); /run holds only the
    # sandbox's own dir.
    tree = Path(RUN).resolve().parents[2]
    kept = {"/" + d: tree.parts[2] for d in ("tmp", "var", "run") if tree.parts[1] == d}
    tmp = kept.get("/tmp", "")
    run = "\n".join(sorted(["lock", "sandbox"] + ([kept["/run"]] if "/run" in kept else [])))
    assert res.stdout == "/run:\n%s\n\n/tmp:\n%s\n/var/log:\n" % (run, tmp + "\n" if tmp else "")


def test_host_mount_table_is_left_alone(box):
    with open("/proc/self/mountinfo") as f:
        before = f.read()
    sh(box, "true", proc={"board_type": "b\n"})
    with open("/proc/self/mountinfo") as f:
        assert f.read() == before


def test_device_programs(box):
    res = sh(box, "reboot -f; halt; poweroff; "
                  "for p in tftp ftpget unzip tar killall pidof; do command -v $p; done; "
                  "readlink -f /bin/sh; ls /dev; ip -4 route show table main | wc -l; "
                  "ip -br -4 addr show lo; hostname")
    assert res.reboot_calls == ["reboot -f", "halt", "poweroff"]
    assert not res.exists("/bin/systemctl")  # the links were replaced, not written through
    lines = res.stdout.splitlines()
    assert lines[:6] == ["/run/sandbox/bin/" + p for p in
                         ("tftp", "ftpget", "unzip", "tar", "killall", "pidof")]
    assert lines[6] == "/usr/bin/dash"
    assert lines[7:18] == sorted(["fd", "full", "null", "ptmx", "pts", "random", "stderr",
                                  "stdin", "stdout", "tty", "urandom", "zero"])[:11]
    rest = lines[19:]
    assert rest[0] == "0", "a route out of the sandbox"
    assert rest[1].split()[2:] == ["127.0.0.1/8", "127.0.0.2/8"]
    assert rest[2] == "recorder"


def test_proc_files(box):
    script = ("cat /proc/board_type /proc/cmdline; echo r > /proc/rmc/test; "
              "readlink /proc/self/exe; sleep 30 & pidof sleep; test -r /proc/mounts && echo ok")
    res = sh(box, script, proc={"board_type": "board-x\n", "rmc/test": "", "cmdline": "root=x\n"})
    assert res.stdout.splitlines()[:3] == ["board-x", "root=x", "/usr/bin/readlink"]
    assert res.stdout.splitlines()[3].isdigit() and res.stdout.endswith("ok\n")
    assert res.text("/proc/rmc/test") == "r\n"
    # With only a command line given, /proc stays a real procfs.
    res = sh(box, "cat /proc/cmdline; echo x > /proc/cmdline; test -e /proc/board_type || echo none",
             proc={"cmdline": "root=y\n"})
    assert res.stdout == "root=y\nnone\n" and "Read-only" in res.stderr


def test_seeded_files_follow_the_sandbox_links(box):
    # /sbin is a link to usr/sbin on the host: the file lands where the link points.
    res = sh(box, "ls -l /usr/sbin/probe-tool; /sbin/probe-tool",
             files={"/sbin/probe-tool": File("#!/bin/sh\necho ran\n", 0o755)})
    assert res.stdout.endswith("ran\n") and res.stdout.startswith("-rwxr-xr-x")


def test_command_line_front_end():
    started = time.monotonic()
    out = subprocess.run([RUN, "--timeout", "1", "--text", "/tmp/a", "hello", "--",
                          "sh", "-c", "cat /tmp/a; exec sleep 60"],
                         capture_output=True, text=True)
    assert out.returncode == 124 and out.stdout == "hello"
    assert "timed out" in out.stderr and time.monotonic() - started < 30
    out = subprocess.run([RUN, "sh", "-c", "exit 3"], capture_output=True)
    assert out.returncode == 3


def test_joined_network_namespace_is_used_as_it_is():
    name = "update-sbx-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "add", "probe0", "type", "veth", "peer", "name", "probe1"],
                       check=True)
        out = subprocess.run([RUN, "--netns", "/run/netns/" + name, "--", "ip", "-o", "link"],
                             capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        assert sorted(line.split()[1].split("@")[0] for line in out.stdout.splitlines()) == \
            ["lo:", "probe0", "probe1"]
        assert "state DOWN" in out.stdout.splitlines()[0]  # left as its maker set it up
    finally:
        subprocess.run(["ip", "netns", "del", name], check=True)
    out = subprocess.run([RUN, "--netns", "/run/netns/" + name, "true"], capture_output=True, text=True)
    assert out.returncode == 125 and "no such network namespace" in out.stderr
