"""`pkgtool verify --installed` (and `--trust`) on the host agrees with the
recorder's own check-only run on the same package, board type, version file
(and trusted key): the same verdict, and the reason pkgtool prints is the one
the recorder logs."""

import json
import os
import subprocess
import tempfile

import pytest

import pkgfile
from conftest import BOARD_TYPE, VERSION_FILE

# pkgtool verify's exit status for each result of the recorder's check-only run.
RECORDER_TO_PKGTOOL = {0: 0, -2: 4, -3: 3, -4: 1}

# (case, package changes, board type, damage the body, recorder's result)
CASES = [
    ("newer", {"pub": "R1205"}, BOARD_TYPE, False, 0),
    ("equal", {"pub": "R1203"}, BOARD_TYPE, False, -2),
    ("older", {"pub": "R1201"}, BOARD_TYPE, False, -2),
    ("T suffix", {"pub": "R1201T"}, BOARD_TYPE, False, 0),
    ("other type", {"pub": "R1305"}, BOARD_TYPE, False, -2),
    ("incompatible board", {"pub": "R1205"}, "OTHER-BOARD", False, -3),
    ("board listed second", {"pub": "R1205", "compat": ("OTHER-BOARD", BOARD_TYPE)}, BOARD_TYPE, False, 0),
    ("broken body", {"pub": "R1205"}, BOARD_TYPE, True, -4),
]


def verify(package, board, version_text):
    with tempfile.TemporaryDirectory(prefix="verify.") as tmp:
        path = os.path.join(tmp, "Program.bin")
        version = os.path.join(tmp, "version")
        with open(path, "wb") as f:
            f.write(package)
        with open(version, "w") as f:
            f.write(version_text)
        res = subprocess.run([pkgfile.PKGTOOL, "verify", path, "--board", board, "--installed", version, "--json"],
                             capture_output=True, text=True)
    return res.returncode, json.loads(res.stdout)


@pytest.mark.parametrize("case, pkg_kw, board, broken, result", CASES, ids=[c[0] for c in CASES])
def test_verify_agrees_with_the_recorder(device, case, pkg_kw, board, broken, result):
    package = pkgfile.build(**pkg_kw)
    if broken:
        package = pkgfile.corrupt_body(package)
    run = device.run(["-local", "/mnt/usb", "all", "-check"], files={"/mnt/usb/Program.bin": package},
                     board_type=board)
    assert run.status == result & 0xff, run
    status, verdict = verify(package, board, VERSION_FILE)
    assert status == RECORDER_TO_PKGTOOL[result], verdict
    assert verdict["status"] == status
    installed = verdict["installed"]
    assert installed["pub"] == "R1203"
    # A broken package passes the version decision but is not taken.
    assert installed["decision"] == (0 if result == -4 else result), verdict
    assert installed["accepted"] == (result == 0), verdict
    if installed["reason"] is not None:
        # The recorder logged the same reason (and echoed it when it echoes it).
        assert installed["reason"] in run.log, (installed["reason"], run.log)
    if result == -3:
        assert "Board type is not compatible." in run.lines
        assert verdict["board"] == {"type": board, "listed": False}
    if result == -4:
        assert not verdict["sound"] and "update check crc failed." in run.lines


def test_missing_version_file_is_refused_alike(device, package):
    run = device.run(["-local", "/mnt/usb", "all", "-check"], files={"/mnt/usb/Program.bin": package}, version=None)
    assert run.status == -2 & 0xff, run
    with tempfile.TemporaryDirectory(prefix="verify.") as tmp:
        path = os.path.join(tmp, "Program.bin")
        with open(path, "wb") as f:
            f.write(package)
        res = subprocess.run([pkgfile.PKGTOOL, "verify", path, "--board", BOARD_TYPE, "--installed",
                              os.path.join(tmp, "none"), "--json"], capture_output=True, text=True)
    assert res.returncode == 4
    reason = json.loads(res.stdout)["installed"]["reason"]
    assert reason == "get Currentversion failed!" and reason in run.log


def keygen(tmp, name):
    subprocess.run([pkgfile.PKGTOOL, "keygen", "-o", os.path.join(tmp, name)], check=True, capture_output=True)
    with open(os.path.join(tmp, name + ".pub")) as f:
        return f.read()


def signed(tmp, package, key):
    path = os.path.join(tmp, "in.bin")
    with open(path, "wb") as f:
        f.write(package)
    subprocess.run([pkgfile.PKGTOOL, "sign", path, "--key", os.path.join(tmp, key + ".key")], check=True,
                   capture_output=True)
    with open(path, "rb") as f:
        return f.read()


# (case, signer or None, PubVersion, recorder's result, pkgtool's status)
TRUST_CASES = [
    ("signed by the trusted key", "vendor", "R1205", 0, 0),
    ("unsigned", None, "R1205", -4, 5),
    ("another key", "other", "R1205", -4, 5),
    # The recorder checks the signature before the version: 5 goes before 4.
    ("unsigned and older", None, "R1201", -4, 5),
    ("signed and older", "vendor", "R1201", -2, 4),
]


@pytest.mark.parametrize("case, signer, pub, result, status", TRUST_CASES, ids=[c[0] for c in TRUST_CASES])
def test_trust_agrees_with_the_recorder(device, case, signer, pub, result, status):
    with tempfile.TemporaryDirectory(prefix="trust.") as tmp:
        vendor = keygen(tmp, "vendor")
        keygen(tmp, "other")
        package = pkgfile.build(pub=pub)
        if signer:
            package = signed(tmp, package, signer)
        run = device.run(["-local", "/mnt/usb", "all", "-check"],
                         files={"/mnt/usb/Program.bin": package, "/program/update-keys/vendor.pub": vendor.encode()})
        assert run.status == result & 0xff, run
        path = os.path.join(tmp, "Program.bin")
        with open(path, "wb") as f:
            f.write(package)
        with open(os.path.join(tmp, "version"), "w") as f:
            f.write(VERSION_FILE)
        res = subprocess.run([pkgfile.PKGTOOL, "verify", path, "--board", BOARD_TYPE, "--installed",
                              os.path.join(tmp, "version"), "--trust", os.path.join(tmp, "vendor.pub"), "--json"],
                             capture_output=True, text=True)
    assert res.returncode == status, res.stdout
    trust = json.loads(res.stdout)["trust"]
    assert trust["trusted"] == (signer == "vendor")
    if result == -4:
        assert any(line.startswith("package signature check failed: " + trust["reason"]) for line in run.err_lines), run
        # Unsigned or signed by another key: the line after says how to sign it.
        failed = next(i for i, line in enumerate(run.err_lines) if line.startswith("package signature check failed"))
        assert run.err_lines[failed + 1] == ("this recorder installs only signed packages: sign the package with "
                                             "`pkgtool sign` by a key whose public key is in /program/update-keys/")
        assert not any("signature" in line for line in run.lines), run
    # The package tool says whether the package is signed, with or without --trust.
    assert json.loads(res.stdout)["signature"]["signed"] == (signer is not None)


# (transfer, servers, words): a signed package by each transfer, one of them
# broken off mid-body and resumed.
COUNTED_TRANSFERS = [
    ("tftp", ["--tftp", "/srv/www"], ["-tftp", "127.0.0.1"]),
    pytest.param("http, reset and resumed", ["--fault", "/srv/www"],
                 ["-orvane", "http://127.0.0.1:8080/reset/%d/Program.bin" % (300 * 1024 + 17)],
                 marks=pytest.mark.http),
    ("local", [], ["-local", "/srv/www"]),
]


@pytest.mark.parametrize("name, servers, words", COUNTED_TRANSFERS)
def test_checks_are_counted_as_the_package_arrives(device, name, servers, words):
    with tempfile.TemporaryDirectory(prefix="counted.") as tmp:
        vendor = keygen(tmp, "vendor")
        package = signed(tmp, pkgfile.build(images={3: os.urandom(900 * 1024), 4: os.urandom(200 * 1024)}), "vendor")
        run = device.run(words + ["all", "-check"], servers=servers,
                         files={"/srv/www/Program.bin": package, "/program/update-keys/vendor.pub": vendor.encode()})
        assert run.status == 0, run
        assert "the package's checks were counted as it came in (body CRC and signature)" in run.log, run.log
        if name.startswith("http"):
            assert "Http breakpoint transmission fails. err is 0/206" in run.lines, run
        # A bad byte is still found: the count is of what arrived.
        bad = bytearray(package)
        bad[4096 + 1000] ^= 1
        run = device.run(words + ["all", "-check"], servers=servers,
                         files={"/srv/www/Program.bin": bytes(bad), "/program/update-keys/vendor.pub": vendor.encode()})
        assert run.status == 252, run
