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

The report (default /run/drive.json) holds the exit status in shell form,
the tool's standard output (latin-1) and the recorded file states.  The exit
status of this script is the tool's.
"""

import argparse
import json
import os
import subprocess
import sys
import termios
import threading
import time

PROMPT = b"please confirm (y/n):"
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def read_state(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return "-"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pty", action="store_true")
    p.add_argument("--keys", default="")
    p.add_argument("--hang-up", action="store_true")
    p.add_argument("--faketime")
    p.add_argument("--poll", action="append", default=[])
    p.add_argument("--decoy", action="append", default=[])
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
            if not termios.tcgetattr(slave)[3] & termios.ICANON:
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

    polls = {path: [read_state(path)] for path in args.poll}
    while child.poll() is None:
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
              "tty_restored": tty_restored}
    with open(args.report, "w") as f:
        json.dump(report, f)
    return status


if __name__ == "__main__":
    sys.exit(main())
