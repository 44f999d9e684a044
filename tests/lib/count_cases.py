#!/usr/bin/env python3
"""Counts the test cases inside the ctest entries of one ctest run.

    count_cases.py ctest BUILD_DIR CONSOLE_LOG
        reads BUILD_DIR/Testing/Temporary/LastTest.log and ctest's console output
    count_cases.py fuzz LOG
        reads the output of fuzz/run-all

Prints "PASSED FAILED": GoogleTest and pytest entries count their cases, any
other entry counts as one case. An entry that failed although its output
names no failed case (a crash, a timeout) adds one failure, and so does an
entry ctest lists as failed without having run it (a failed fixture).
"""
import os
import re
import sys

GTEST_PASSED = re.compile(r"^\[  PASSED  \] (\d+) tests?\.")
GTEST_FAILED = re.compile(r"^\[  FAILED  \] (\d+) tests?, listed below")
# pytest's closing line, with or without -q: "3 failed, 40 passed, 1 skipped in 9.50s"
PYTEST_SUMMARY = re.compile(r"^=*\s*((?:\d+ \w+(?:, )?)+) in [\d.]+s")
PYTEST_PART = re.compile(r"(\d+) (\w+)")
ENTRY_START = re.compile(r"^\d+/\d+ Testing: (.+)$")


def count_output(lines):
    """(passed, failed) named by the output, or None when it names none."""
    passed = failed = None
    for line in lines:
        m = GTEST_PASSED.match(line)
        if m:
            passed = int(m.group(1))
            failed = failed or 0
            continue
        m = GTEST_FAILED.match(line)
        if m:
            failed = int(m.group(1))
            passed = passed or 0
            continue
        m = PYTEST_SUMMARY.match(line)
        if m:
            passed = failed = 0
            for n, word in PYTEST_PART.findall(m.group(1)):
                if word == "passed" or word == "xfailed":
                    passed += int(n)
                elif word in ("failed", "error", "errors", "xpassed"):
                    failed += int(n)
    if passed is None:
        return None
    return passed, failed


FAILED_LISTED = re.compile(r"^\s*\d+ - (\S+) \(")


def count_ctest(build_dir, console_log):
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as fh:
            lines = fh.read().splitlines()
    except OSError:
        lines = []
    total_passed = total_failed = 0
    failed_entries = set()
    entry = None
    body = []
    for line in lines:
        m = ENTRY_START.match(line)
        if m:
            entry, body = m.group(1), []
            continue
        if entry is None:
            continue
        if line in ("Test Passed.", "Test Failed.") or line.startswith("Test Failed"):
            ok = line == "Test Passed."
            counted = count_output(body)
            if counted is None:
                p, f = (1, 0) if ok else (0, 1)
            else:
                p, f = counted
                if not ok and f == 0:
                    f = 1
            if not ok:
                failed_entries.add(entry)
            total_passed += p
            total_failed += f
            entry = None
            continue
        body.append(line)
    try:
        with open(console_log, encoding="utf-8", errors="replace") as fh:
            console = fh.read()
    except OSError:
        console = ""
    marker = "The following tests FAILED:"
    listing = console.split(marker)[-1] if marker in console else ""
    for line in listing.splitlines():
        m = FAILED_LISTED.match(line)
        if m and m.group(1) not in failed_entries:
            failed_entries.add(m.group(1))
            total_failed += 1
    return total_passed, total_failed


def count_fuzz(log):
    passed = failed = 0
    try:
        with open(log, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                if re.match(r"^== \S+: passed$", line):
                    passed += 1
                elif re.match(r"^== \S+: FAILED", line):
                    failed += 1
    except OSError:
        pass
    return passed, failed


def main(argv):
    if argv[1:2] == ["ctest"] and len(argv) == 4:
        passed, failed = count_ctest(argv[2], argv[3])
    elif argv[1:2] == ["fuzz"] and len(argv) == 3:
        passed, failed = count_fuzz(argv[2])
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    print(passed, failed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
