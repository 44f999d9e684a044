"""Check-only runs ("-check") of the executable, from the command line to
the exit status: fetch by each transfer, judge, verify the body CRC, and
write nothing.  Every run is check-only, so none of them reboots."""

import glob

import pytest

import pkgfile
from conftest import BOARD_TYPE

PKG = "Program.bin"
RATE = "/tmp/update_rate.log"
TMP_PACKAGE = "/tmp/Program.bin"
FTP_USER, FTP_PASSWORD = "tester", "s3cret"

# name: (where the package is served from, servers, words after "update",
#        where the run leaves the package, what else it leaves in /tmp)
TRANSFERS = {
    "local": ("/mnt/usb/" + PKG, [], ["-local", "/mnt/usb", "all", "-check"],
              "/mnt/usb/" + PKG, set()),
    "tftp": ("/srv/tftp/" + PKG, ["--tftp", "/srv/tftp"], ["-tftp", "127.0.0.1", "all", "-check"],
             TMP_PACKAGE, {RATE}),
    "ftp": ("/srv/ftp/" + PKG, ["--ftp", "/srv/ftp", FTP_USER, FTP_PASSWORD],
            ["-ftp", "127.0.0.1", "all", "-check", "-username", FTP_USER, "-password", FTP_PASSWORD],
            TMP_PACKAGE, {RATE}),
    "http": ("/srv/www/" + PKG, ["--http", "/srv/www"], ["-orvane", "http://127.0.0.1/" + PKG, "all", "-check"],
             TMP_PACKAGE, {RATE, "/tmp/download_stat.log"}),
    "https": ("/srv/www/" + PKG, ["--http", "/srv/www"], ["-orvane", "https://127.0.0.1/" + PKG, "all", "-check"],
              TMP_PACKAGE, {RATE, "/tmp/download_stat.log"}),
}
REMOTE = {"tftp", "ftp"}


def assert_stayed_up(run):
    assert run.res.signals == [], run.res.signals
    assert run.res.reboot_calls == []


def run_transfer(device, name, package, **kw):
    served, servers, args, _, _ = TRANSFERS[name]
    files = dict(kw.pop("files", {}))
    files[served] = package
    return device.run(args + kw.pop("extra", []), files=files, servers=servers, **kw)


@pytest.mark.parametrize("name", [pytest.param(n, marks=pytest.mark.http) if n.startswith("http") else n
                                  for n in sorted(TRANSFERS)])
def test_good_package_by_each_transfer(device, package, name):
    _, _, _, kept_at, extra_tmp = TRANSFERS[name]
    run = run_transfer(device, name, package, decoys=["daemon"])
    assert run.status == 0, run
    assert "Begin to start watch!" in run.lines
    assert not any(line.startswith(("err:", "load or update failed")) for line in run.lines), run
    # The package stays where the run found or put it, unchanged.
    assert run.read(kept_at) == package
    # Nothing beyond the fetch and the instance lock: no applet host, no
    # customization, no record.
    # A local package's copy in /tmp goes when the run ends.
    fetched = {TMP_PACKAGE} if kept_at == TMP_PACKAGE else set()
    assert run.written("/tmp") == {"/tmp/memupdate", "/tmp/update.lock"} | fetched | extra_tmp
    assert run.written("/var") == {"/var/log/update.log"}
    assert "done!" not in run.lines or name in REMOTE  # the fetch's own "done!" only
    # The daemons are stopped before a remote fetch only.
    assert run.decoys_alive == ([] if name in REMOTE else ["daemon"])
    assert_stayed_up(run)


@pytest.mark.parametrize("name", ["tftp", pytest.param("http", marks=pytest.mark.http)])
def test_a_package_left_by_an_earlier_run_is_never_taken(device, package, name):
    # Another package, larger, where the run fetches to: it is removed first,
    # the run fetches and judges its own.
    stale = pkgfile.build(inner="INNER-STALE", pub="R1299", images={3: b"s" * 300000})
    run = run_transfer(device, name, package, files={TMP_PACKAGE: stale}, polls=[RATE])
    assert run.status == 0, run
    assert any(line.startswith("Image version R1205 ") for line in run.lines), run
    assert run.read(TMP_PACKAGE) == package
    # The transfer's progress only rises: the stale file is not counted.
    rates = [int(v) for v in run.polls[RATE] if v.isdigit()]
    assert rates == sorted(rates), run.polls


def test_ftp_password_stays_out_of_the_log(device, package):
    run = run_transfer(device, "ftp", package)
    assert run.status == 0, run
    assert FTP_PASSWORD not in run.log
    assert "loading cmd: " in run.log


# (case, package changes, device changes, extra words, exit status, lines in order)
VERDICTS = [
    ("another board", {}, {"board_type": "OTHER-BOARD"}, [], -3,
     ["Board type is not compatible.", "check update valid failed.", "err:-3!", "load or update failed!err:-3"]),
    ("another board, forced", {}, {"board_type": "OTHER-BOARD"}, ["-force"], -3,
     ["Board type is not compatible.", "check update valid failed.", "err:-3!"]),
    ("older version", {"pub": "R1201"}, {}, [], -2,
     ["Local version bigger than or equal as update version, not need update!", "check update valid failed.",
      "err:-2!", "load or update failed!err:-2"]),
    ("same version", {"pub": "R1203"}, {}, [], -2, ["check update valid failed.", "err:-2!"]),
    ("older version, forced", {"pub": "R1201"}, {}, ["-force"], 0, []),
    ("board listed later", {"compat": ("OTHER-BOARD", BOARD_TYPE)}, {}, [], 0, []),
    ("no version file", {}, {"version": None}, [], -2, ["check update valid failed.", "err:-2!"]),
]


# What the technician does next: one added line on standard error.
REMEDIES = {
    "another board": "this recorder's board type is 'OTHER-BOARD' (/proc/board_type); the package is for "
                     "'KTB-TEST-BOARD': fetch the package built for this board",
    "older version": "the package's version 'R1201' is not newer than the installed 'R1203': add -force to install "
                     "it anyway (with -check as well, the run only tests it: nothing written, no reboot)",
    "same version": "the package's version 'R1203' is not newer than the installed 'R1203': add -force to install "
                    "it anyway (with -check as well, the run only tests it: nothing written, no reboot)",
    "no version file": "no installed version can be read (/program/.version or /.version): add -force to install "
                       "the package by its board alone",
}


@pytest.mark.parametrize("case, pkg_kw, dev_kw, extra, code, lines", VERDICTS, ids=[v[0] for v in VERDICTS])
def test_decision(device, case, pkg_kw, dev_kw, extra, code, lines):
    package = pkgfile.build(**pkg_kw)
    run = run_transfer(device, "local", package, extra=extra, **dev_kw)
    assert run.status == code & 0xff, run
    got = [line for line in run.lines if line in lines]
    assert got == lines, run
    if case in REMEDIES:
        assert REMEDIES[case] in run.err_lines, run.stderr
        assert REMEDIES[case] in run.log
    # Whatever is added stays off standard output.
    assert not set(run.err_lines) & set(run.lines), run
    # The local package is never removed, whatever the verdict.
    assert run.read("/mnt/usb/" + PKG) == package
    assert_stayed_up(run)


@pytest.mark.parametrize("name", ["local", "tftp"])
def test_corrupted_body(device, package, name):
    # Left-overs of an earlier run show the clean-up at work.
    stale = {RATE: "37", "/tmp/psResult": "1 2\n"}
    if name == "local":
        stale[TMP_PACKAGE] = "stale package"
    run = run_transfer(device, name, pkgfile.corrupt_body(package), files=stale, polls=[RATE])
    assert run.status == -4 & 0xff, run
    wanted = ["update check crc failed.", "err:-4!", "load or update failed!err:-4"]
    assert [line for line in run.lines if line in wanted] == wanted, run
    # The thread cleaned up and reported 101; the main flow cleaned up again.
    assert "101" in run.polls[RATE], run.polls
    assert run.polls[RATE][-1] == "-"
    for path in (TMP_PACKAGE, RATE, "/tmp/psResult"):
        assert not run.exists(path), path
    if name == "local":
        assert run.read("/mnt/usb/" + PKG) == pkgfile.corrupt_body(package)
    assert "Read head crc: " in run.log
    assert_stayed_up(run)


@pytest.mark.parametrize("case, files, message", [
    ("missing local package", {}, "Get version failed (error No such file or directory)"),
    ("package ending before its table", {"--truncate": "2048"}, "update failed! please try again!"),
])
def test_package_that_cannot_be_judged(device, case, files, message):
    if "--truncate" in files:
        files = {"/mnt/usb/" + PKG: pkgfile.build(extra=["--truncate", files["--truncate"]])}
    run = device.run(["-local", "/mnt/usb", "all", "-check"], files=files)
    assert run.status == 255, run
    assert message in run.lines
    assert "compare version failed." in run.lines or case != "missing local package"
    assert "err:-1!" in run.lines and "load or update failed!err:-1" in run.lines
    assert_stayed_up(run)


def test_missing_package_beside_one_named_in_another_case(device, package):
    run = device.run(["-local", "/mnt/usb", "all", "-check"], files={"/mnt/usb/program.bin": package})
    assert run.status == 255, run
    assert "Get version failed (error No such file or directory)" in run.lines
    assert run.err_lines[:2] == ["cannot open the package /mnt/usb/Program.bin: No such file or directory",
                                 "/mnt/usb/program.bin lies there: the name is case-sensitive, rename it Program.bin"]
    assert not any("lies there" in line for line in run.lines)
    assert_stayed_up(run)


def test_failed_fetch_reports_the_fetch_code(device):
    # The server answers "File not found" to all three attempts.
    run = device.run(["-tftp", "127.0.0.1", "all", "-check"], servers=["--tftp", "/srv", "--tftp-refuse", "3"])
    assert run.status == 255, run
    assert run.lines.count("load bin file failed! please try again!") == 1
    assert "compare version failed." in run.lines
    assert "err:-1!" in run.lines
    assert_stayed_up(run)


def test_package_path_that_would_be_cut_is_refused(device, package):
    # 505 characters of directory: cut at 511, the joined path would name
    # DIR/Progr, which holds a good package here.
    directory = "/mnt/" + "a" * 250 + "/" + "b" * 249
    run = device.run(["-local", directory, "all", "-check"], files={directory + "/Progr": package})
    assert run.status == 255, run
    assert "package path too long: 517 characters, at most 511" in run.err_lines
    assert "err:-1!" in run.lines and "load or update failed!err:-1" in run.lines
    assert_stayed_up(run)


@pytest.mark.http
def test_unusable_libcurl_fails_the_http_fetch_alone(device, package):
    # libcurl is loaded on the first HTTP transfer only: a broken library
    # fails that transfer with the reason, and a TFTP run never notices it.
    broken = {path: "not a library" for path in glob.glob("/usr/lib/*/libcurl.so.4")}
    assert broken
    run = run_transfer(device, "http", package, files=broken)
    assert run.status != 0, run
    assert any(line.startswith("cannot load libcurl.so.4: ") for line in run.err_lines), run
    assert not run.exists(TMP_PACKAGE)
    assert_stayed_up(run)
    assert run_transfer(device, "tftp", package, files=broken).status == 0
