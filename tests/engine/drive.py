#!/usr/bin/python3
"""Run the tool inside the device sandbox the way an operator would meet it.

    drive.py [--pty] [--keys HEX] [--hang-up] [--faketime FAKETIME]
             [--poll PATH]... [--report FILE] -- COMMAND [ARG...]

--pty        standard input is a pseudo-terminal (the console); standard
             output stays a pipe, so the bytes the tool prints arrive as
             they are, whatever the terminal mode
--keys HEX   typed once the prompt "please confirm (y/n):" is on screen and
             the tool has put the terminal in raw mode (keys typed before
             that are discarded by the tool, as on the device)
--hang-up    after the keys, the terminal goes away (end of input)
--faketime   run the tool under libfaketime with this FAKETIME value; only
             the tool and its children see it, this script keeps real time
--poll PATH  record every change of PATH's content ("-" for absent) every
             few milliseconds while the tool runs
--decoy NAME a process of that name runs beside the tool; the report tells
             whether it outlived the run (the daemon stop kills it)
--signal NAME --signal-when WHEN
             send the tool signal NAME (SIGTERM, ...) once WHEN holds:
             "prompt" (the prompt is on screen and the terminal raw) or
             PATH:BYTES (PATH holds at least BYTES bytes); the report then
             lists the transfer clients (tftp, ftpget) still alive shortly
             after the tool ended

The report (default /run/drive.json) holds the exit status in shell form,
the tool's standard output (latin-1) and the recorded file states.  The exit
status of this script is the tool's.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import termios
import threading
import time

PROMPT = b"please confirm (y/n):"
CLIENTS = {"tftp", "ftpget"}
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def read_state(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return "-"


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


def clients_alive():
    """Transfer clients still at work; one that has ended but is not yet
    reaped (a zombie) is not."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.find("(") + 1:stat.rfind(")")]
            state = stat[stat.rfind(")") + 2:][:1]
            if name in CLIENTS and state not in ("Z", "X"):
                found.append(name)
    return sorted(found)


def clients_alive_after_end(seconds=5):
    """The clients still at work once the ended tool's stop has had time to
    take effect: waits until none is left, at most the given time (a client
    the tool did not stop keeps working on its stalled transfer far longer)."""
    deadline = time.monotonic() + seconds
    while True:
        found = clients_alive()
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.01)


def raw_mode(fd):
    return not termios.tcgetattr(fd)[3] & termios.ICANON


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pty", action="store_true")
    p.add_argument("--keys", default="")
    p.add_argument("--hang-up", action="store_true")
    p.add_argument("--faketime")
    p.add_argument("--poll", action="append", default=[])
    p.add_argument("--decoy", action="append", default=[])
    p.add_argument("--signal")
    p.add_argument("--signal-when")
    p.add_argument("--report", default="/run/drive.json")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    keys = bytes.fromhex(args.keys)

    env = dict(os.environ)
    if args.faketime:
        env["LD_PRELOAD"] = FAKETIME_LIB
        env["FAKETIME"] = args.faketime
        env["FAKETIME_NO_CACHE"] = "1"
        # A sanitizer build wants its runtime first; libfaketime only wraps
        # time and sleep calls and does not get in its way.
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"

    decoys = {}
    os.makedirs("/run/decoy", exist_ok=True)
    for name in args.decoy:
        link = os.path.join("/run/decoy", name)
        os.symlink("/bin/sleep", link)
        decoys[name] = subprocess.Popen([link, "600"])

    master = slave = None
    stdin = subprocess.DEVNULL
    if args.pty:
        master, slave = os.openpty()
        stdin = slave
        tty_before = termios.tcgetattr(slave)[:4]
    child = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, env=env)

    out = bytearray()
    prompt_seen = threading.Event()

    def reader():
        while True:
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                return
            out.extend(chunk)
            if PROMPT in out:
                prompt_seen.set()

    def operator():
        prompt_seen.wait()
        # Raw mode is set after the prompt is printed; wait for it.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if raw_mode(slave):
                break
            time.sleep(0.001)
        if keys:
            os.write(master, keys)
        if args.hang_up:
            os.close(master)

    threads = [threading.Thread(target=reader, daemon=True)]
    if args.pty:
        threads.append(threading.Thread(target=operator, daemon=True))
    for t in threads:
        t.start()

    def signal_due():
        if args.signal_when == "prompt":
            return prompt_seen.is_set() and raw_mode(slave)
        path, _, size = args.signal_when.rpartition(":")
        return file_size(path) >= int(size)

    signalled = False
    polls = {path: [read_state(path)] for path in args.poll}
    while child.poll() is None:
        if args.signal and not signalled and signal_due():
            child.send_signal(getattr(signal, args.signal))
            signalled = True
        for path, states in polls.items():
            state = read_state(path)
            if state != states[-1]:
                states.append(state)
        time.sleep(0.002)
    for path, states in polls.items():
        state = read_state(path)
        if state != states[-1]:
            states.append(state)
    threads[0].join(5)
    left_running = None
    if signalled:
        left_running = clients_alive_after_end()

    survivors = []
    for name, proc in decoys.items():
        if proc.poll() is None:
            survivors.append(name)
            proc.kill()
        proc.wait()

    # What the console looks like to whoever uses it after the tool.
    tty_restored = None
    if args.pty and not args.hang_up:
        tty_restored = termios.tcgetattr(slave)[:4] == tty_before

    rc = child.returncode
    status = rc if rc >= 0 else 128 - rc
    report = {"status": status, "stdout": out.decode("latin-1"), "polls": polls,
              "prompted": prompt_seen.is_set(), "decoys_alive": survivors,
              "tty_restored": tty_restored, "signalled": signalled, "clients_alive": left_running}
    with open(args.report, "w") as f:
        json.dump(report, f)
    return status


if __name__ == "__main__":
    sys.exit(main())
