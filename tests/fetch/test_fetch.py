"""Package acquisition against real servers on the sandbox's loopback: TFTP
(tftpd-hpa), FTP (pyftpdlib), HTTP and HTTPS (nginx) and the project's fault
server, fetched by busybox's tftp and ftpget and by libcurl."""

import re
import struct

import pytest

import http_cases
from conftest import make_package

PKG = "/tmp/Program.bin"
STAT = "/tmp/download_stat.log"
RATE = "/tmp/update_rate.log"
FAULT_LOG = "/tmp/fault.log"
MiB = 1 << 20


# ---------------------------------------------------------------- TFTP / FTP

def test_tftp_fetch_and_head(fetch):
    data = make_package(3 * MiB + 123)
    r = fetch(["head", 0, "127.0.0.1", "", "", "fw/Program.bin", ""],
              servers=["--tftp", "/srv/tftp"], files={"/srv/tftp/fw/Program.bin": data})
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    assert r.echoed("loading Program.bin....") == 1
    assert r.echoed("done!") == 1
    assert r.head == "V1.0.0.1 build 2026-12-20$x$V1.0.0.1$1234abcd"
    assert r.list == "board-a,board-b"
    assert "loading cmd: mkdir -p /tmp; tftp -g -r 'fw/Program.bin' -l /tmp/Program.bin '127.0.0.1' -b 8192" \
        in r.log
    assert "open file:/tmp/Program.bin" in r.log


def test_tftp_refused_twice_then_served(fetch):
    data = make_package(64 * 1024)
    r = fetch(["remote", 0, "127.0.0.1", "", "", "Program.bin", ""],
              servers=["--tftp", "/srv/tftp", "--tftp-refuse", "2"], files={"/srv/tftp/Program.bin": data})
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    assert r.echoed("done!") == 1
    assert "load bin file failed" not in r.stdout
    # Two failed runs, each followed by a pause of one second.
    assert 2.0 <= r.res.elapsed < 3.5, r.res.elapsed
    assert r.log.count("\ntftp: server error: (1) File not found") == 2, r.log  # the client's stderr, appended
    # Each further attempt says which it is and why the one before failed;
    # standard output is as it always was.
    assert r.res.stderr.splitlines() == [
        "tftp attempt %d of 3: Program.bin from 127.0.0.1 (attempt %d: tftp: server error: (1) File not found)"
        % (n + 1, n) for n in (1, 2)], r.res.stderr
    assert "attempt" not in r.stdout


def test_tftp_missing_file_fails_after_three_runs(fetch):
    r = fetch(["head", 0, "127.0.0.1", "", "", "Program.bin", ""], servers=["--tftp", "/srv/tftp"],
              files={"/srv/tftp/other.bin": b"x"})
    assert r.result == -1
    assert r.log.count("\ntftp: server error: (1) File not found") == 3, r.log
    assert r.echoed("load bin file failed! please try again!") == 1
    # The line after it names the transfer and gives the client's own words.
    assert r.noted("tftp of Program.bin from 127.0.0.1 failed 3 times, last: "
                   "tftp: server error: (1) File not found") == 1, r.res.stderr
    # The failed runs are the fetch's own message; the head reader adds its
    # one (only a failed command build makes the fetch say it too).
    assert r.echoed("Get remote bin file failed.") == 1
    assert r.echoed("done!") == 0
    assert r.res.elapsed >= 3.0


# The client waits out its own time-outs three times (about 40 s): an entry of its own.
@pytest.mark.stall
def test_tftp_without_a_server_says_where_and_why(fetch):
    r = fetch(["remote", 0, "127.0.0.1", "", "", "Program.bin", ""])
    assert r.result == -1
    assert r.echoed("load bin file failed! please try again!") == 1
    prefix = "tftp of Program.bin from 127.0.0.1 failed 3 times, last: tftp: "
    assert len([line for line in r.res.stderr.splitlines() if line.startswith(prefix)]) == 1, r.res.stderr


def test_ftp_fetch_keeps_password_out_of_the_log(fetch):
    data = make_package(2 * MiB + 5)
    r = fetch(["head", 1, "127.0.0.1", "fwuser", "Pa55-word!", "Program.bin", ""],
              servers=["--ftp", "/srv/ftp", "fwuser", "Pa55-word!"], files={"/srv/ftp/Program.bin": data})
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    assert r.echoed("done!") == 1
    assert "loading cmd: mkdir -p /tmp; ftpget -u 'fwuser' -p ****" in r.log
    assert "'127.0.0.1' /tmp/Program.bin 'Program.bin'" in r.log
    assert "Pa55-word!" not in r.log
    assert "Pa55-word!" not in r.stdout


def test_ftp_wrong_password(fetch):
    r = fetch(["remote", 1, "127.0.0.1", "fwuser", "wrong-Secret", "Program.bin", ""],
              servers=["--ftp", "/srv/ftp", "fwuser", "right"], files={"/srv/ftp/Program.bin": b"x" * 4096})
    assert r.result == -1
    # ftpget's complaint about each of the three attempts lands in the log.
    assert r.log.count("\nftpget: unexpected server response to PASS: 530") == 3, r.log
    assert r.echoed("load bin file failed! please try again!") == 1
    assert r.noted("ftp of Program.bin from 127.0.0.1 as user fwuser failed 3 times, last: "
                   "ftpget: unexpected server response to PASS: 530 Authentication failed.") == 1, r.res.stderr
    assert "wrong-Secret" not in r.log
    assert not r.exists(PKG) or r.read(PKG) == b""


HOSTILE = {
    "remote": "127.0.0.1'; touch /tmp/pwned; '",
    "user": "a b$(touch /tmp/pwned)`touch /tmp/pwned`",
    "password": "p'\"; touch /tmp/pwned;\n echo $HOME \\",
    "name": "dir with blanks/$(touch /tmp/pwned);\n*/Program.bin",
}

FAKE_TOOL = """#!/bin/sh
for a in "$@"; do printf '%s\\0' "$a"; done > /tmp/argv.{tool}
exit 0
"""


@pytest.mark.parametrize("trans,tool,expected", [
    (0, "tftp", ["-g", "-r", HOSTILE["name"], "-l", PKG, HOSTILE["remote"], "-b", "8192"]),
    (1, "ftpget", ["-u", HOSTILE["user"], "-p", HOSTILE["password"], HOSTILE["remote"], PKG, HOSTILE["name"]]),
])
def test_hostile_values_are_single_words(fetch, trans, tool, expected):
    from sandbox import File, _run
    r = fetch(["remote", trans, HOSTILE["remote"], HOSTILE["user"], HOSTILE["password"], HOSTILE["name"], ""],
              files={"/tmp/fakebin/" + tool: File(FAKE_TOOL.format(tool=tool), 0o755)},
              env={"PATH": "/tmp/fakebin:" + _run.PATH})
    assert r.result == 0, r.stdout
    argv = r.read("/tmp/argv." + tool).split(b"\0")[:-1]
    assert [a.decode() for a in argv] == expected
    assert not r.exists("/tmp/pwned")
    assert HOSTILE["password"] not in r.log


@pytest.mark.parametrize("trans,remote,name", [
    (0, "-l/etc/shadow", "Program.bin"),
    (1, "-P2121", "Program.bin"),
    (1, "127.0.0.1", "-oProgram.bin"),
])
def test_values_read_as_options_are_refused(fetch, trans, remote, name):
    from sandbox import File, _run
    tools = {"/tmp/fakebin/" + t: File(FAKE_TOOL.format(tool=t), 0o755) for t in ("tftp", "ftpget")}
    r = fetch(["remote", trans, remote, "u", "p", name, ""], files=tools,
              env={"PATH": "/tmp/fakebin:" + _run.PATH})
    assert r.result == -1
    assert r.echoed("Get remote bin file failed.") == 1
    assert not r.exists("/tmp/argv.tftp") and not r.exists("/tmp/argv.ftpget")


# --------------------------------------------------------------------- local

def test_local_package_is_read_where_it_lies(fetch):
    data = make_package(8192)
    r = fetch(["head", 3, "", "", "", "/mnt/usb/Program.bin", ""], files={"/mnt/usb/Program.bin": data})
    assert r.result == 0
    assert r.head.startswith("V1.0.0.1 build")
    assert "loading" not in r.stdout
    assert not r.exists(PKG)
    assert "open file:/mnt/usb/Program.bin" in r.log


def test_local_package_missing(fetch):
    r = fetch(["head", 3, "", "", "", "/mnt/usb/Program.bin", ""])
    assert r.result == -1
    assert r.echoed("Get version failed (error No such file or directory)") == 1
    assert r.noted("cannot open the package /mnt/usb/Program.bin: No such file or directory") == 1, r.res.stderr


def test_short_package_leaves_the_rest_zero(fetch):
    # 300 bytes: the whole version head and 44 bytes of the list.
    data = b"H" * 256 + b"L" * 44
    r = fetch(["head", 3, "", "", "", "/mnt/Program.bin", ""], files={"/mnt/Program.bin": data})
    assert r.result == 0
    assert r.head == "H" * 256  # a full head without NUL is taken to its end
    assert r.list == "L" * 44


# ---------------------------------------------------------------- HTTP/HTTPS

@pytest.mark.http
def test_cloud_with_existing_package_makes_no_connection(fetch):
    old = b"an incomplete leftover"
    r = fetch(["head", 5, "", "", "", PKG, "http://127.0.0.1:8080/file/Program.bin"],
              servers=["--fault", "/srv/www", "--fault-log", FAULT_LOG],
              files={PKG: old, "/srv/www/Program.bin": make_package(20000)})
    assert r.result == 0
    assert r.read(PKG) == old
    assert r.head == old.decode()
    assert not r.exists(FAULT_LOG)
    assert not r.exists(STAT)


@pytest.mark.http
@pytest.mark.parametrize("url", [
    "http://127.0.0.1/Program.bin",
    "https://127.0.0.1/Program.bin",
    "http://127.0.0.1:8080/redirect/3/Program.bin",
])
def test_http_download(fetch, url):
    data = make_package(3 * MiB + 77)
    r = fetch(["head", 5, "", "", "", PKG, url], servers=["--http", "/srv/www", "--fault", "/srv/www"],
              files={"/srv/www/Program.bin": data})
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    assert r.head.startswith("V1.0.0.1 build")
    # The status file keeps its last content; the progress file shows half
    # of the finished download.
    assert r.read(STAT) == b"Stat:0,DownladRate:100"
    assert r.read(RATE) == b"50"
    assert (r.err, r.rate) == (0, 50)
    assert "Http breakpoint transmission fails" not in r.stdout


# On a terminal the download is one line redrawn in place (CR, no line end)
# and ended once before the next message; the fetch's messages stay as they are.
@pytest.mark.parametrize("transfer", [pytest.param("http", marks=pytest.mark.http), "tftp"])
def test_download_line_on_a_terminal(fetch, transfer):
    data = make_package(3 * MiB + 77)
    if transfer == "http":
        args, servers = [5, "", "", "", PKG, "http://127.0.0.1/Program.bin"], ["--http", "/srv/www"]
        files = {"/srv/www/Program.bin": data}
    else:
        args, servers = [0, "127.0.0.1", "", "", "Program.bin", ""], ["--tftp", "/srv/tftp"]
        files = {"/srv/tftp/Program.bin": data}
    r = fetch(["head"] + args, servers=servers, files=files, terminal=True)
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    redraws = re.findall(r"\rdownload: (\d+)(?: of (\d+))? bytes", r.tty_output)
    assert redraws and int(redraws[-1][0]) == len(data), r.tty_output
    if transfer == "http":
        # The server announced the length: the last redraw is complete.
        assert re.search(r"\rdownload: %d of %d bytes \(100 %%\), [0-9.]+ MiB/s *\r\n" % (len(data), len(data)),
                         r.tty_output), r.tty_output
    else:
        assert r.echoed("loading Program.bin....") == 1 and r.echoed("done!") == 1, r.stdout


def test_download_total_counts_bytes_behind_the_images(fetch):
    # A signature trailer lies behind the last image the head announces: the
    # line never shows more bytes than its total, and ends on the whole file.
    images = make_package(3 * MiB + 77)
    table = struct.pack("<I", 1) + b"kernel".ljust(128, b"\0") + struct.pack("<IIII", len(images) - 4096, 4096, 0, 0)
    data = images[:2048] + table + images[2048 + len(table):] + b"\xa5" * 88
    r = fetch(["head", 0, "127.0.0.1", "", "", "Program.bin", ""], servers=["--tftp", "/srv/tftp"],
              files={"/srv/tftp/Program.bin": data}, terminal=True)
    assert r.result == 0, r.stdout
    shown = [(int(d), int(t)) for d, t in re.findall(r"\rdownload: (\d+) of (\d+) bytes", r.tty_output)]
    assert shown and all(done <= total for done, total in shown), shown
    assert shown[-1] == (len(data), len(data)), shown


@pytest.mark.http
@pytest.mark.parametrize("url,result,messages,added", [
    ("https://127.0.0.1:8443/Program.bin", 4,
     ["Fail to call curl_easy_perform, err:60", "Download failed err is[4]"],
     "download of https://127.0.0.1:8443/Program.bin failed: SSL certificate problem: "),
    ("http://127.0.0.1:8080/redirect/4/Program.bin", 4,
     ["Http breakpoint transmission fails. err is 47/302", "Fail to call curl_easy_perform, err:47"],
     "download of http://127.0.0.1:8080/redirect/4/Program.bin failed: Maximum (3) redirects followed"),
    ("http://127.0.0.1:8080/missing", 2,
     ["Http breakpoint transmission fails. err is 0/404", "File too small, maybe no file on website.",
      "Download failed err is[2]"],
     "download of http://127.0.0.1:8080/missing: the server answered HTTP 404 with a length of "),
    ("http://127.0.0.1:8080/nolength/Program.bin", 2, ["File too small, maybe no file on website."],
     "download of http://127.0.0.1:8080/nolength/Program.bin: the server answered HTTP 200 with no length"),
    ("http://127.0.0.1:8080/refuse/2/Program.bin", 2, ["Http breakpoint transmission fails. err is 0/503"],
     "download of http://127.0.0.1:8080/refuse/2/Program.bin: the server answered HTTP 503"),
    ("http://127.0.0.1:9/Program.bin", 4, ["Fail to call curl_easy_perform, err:7"],
     "download of http://127.0.0.1:9/Program.bin failed: Failed to connect to 127.0.0.1 port 9"),
])
def test_http_failures_remove_package_and_status(fetch, url, result, messages, added):
    r = fetch(["head", 5, "", "", "", PKG, url],
              servers=["--http", "/srv/www", "--fault", "/srv/www", "--fault-log", FAULT_LOG],
              files={"/srv/www/Program.bin": make_package(64 * 1024)})
    assert r.result == result, r.stdout
    for m in messages:
        assert r.echoed(m) == 1, (m, r.stdout)
    # One added line says what was fetched from where and why it failed.
    assert [line for line in r.res.stderr.splitlines() if line.startswith(added)] != [], r.res.stderr
    assert not any(line.startswith("download of ") for line in r.stdout.splitlines()), r.stdout
    assert r.echoed("download version failed.") == 1
    assert r.echoed("Get remote bin file failed.") == 2
    assert not r.exists(PKG)
    assert not r.exists(STAT)
    assert r.read(RATE) == b"101"
    assert r.err == -1
    if "refuse" in url:
        # No retry of a refused download: one request only.
        assert r.read(FAULT_LOG).decode().count("GET ") == 1


def _fault_run(fetch, path, data):
    return fetch(["http", "http://127.0.0.1:8080/" + path],
                 servers=["--fault", "/srv/www", "--fault-log", FAULT_LOG],
                 files={"/srv/www/Program.bin": data}, timeout=200)


@pytest.mark.http
def test_reset_mid_body_is_resumed(fetch):
    data = make_package(3 * MiB + 11)
    k = MiB + 4321
    r = _fault_run(fetch, "reset/%d/Program.bin" % k, data)
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    first, resumed = r.read(FAULT_LOG).decode().splitlines()
    assert first.endswith(" -")
    # The reset may drop what was still in flight: the resume starts where
    # the file ends, at K at most.
    offset = int(resumed.rsplit("bytes=", 1)[1].rstrip("-"))
    assert 0 < offset <= k, resumed
    assert r.echoed("Http breakpoint transmission fails. err is 56/200") == 1
    assert r.echoed("Http breakpoint transmission fails. err is 0/206") == 1
    # The resume is a note of its own, naming the attempt, the offset and why.
    notes = [line for line in r.res.stderr.splitlines() if line.startswith("http attempt ")]
    assert len(notes) == 1 and notes[0].startswith(
        "http attempt 2: http://127.0.0.1:8080/reset/%d/Program.bin from byte %d (attempt 1: " % (k, offset)), notes
    assert r.read(STAT) == b"Stat:0,DownladRate:100"
    assert r.res.elapsed >= 1.0  # the pause after a broken connection


@pytest.mark.http
def test_resets_without_bytes_end_after_a_bounded_number_of_attempts(fetch):
    r = _fault_run(fetch, "resetall/200000/Program.bin", make_package(1 * MiB))
    assert r.result == 4, r.stdout
    requests = r.read(FAULT_LOG).decode().splitlines()
    # The first attempt brings bytes, then five attempts in a row bring none.
    assert len(requests) == 1 + 5, requests
    assert all("bytes=" in line for line in requests[1:]), requests
    assert r.echoed("Fail to call curl_easy_perform, err:56") == 1
    assert r.stdout.count("Http breakpoint transmission fails. err is 56/") == 6
    assert not r.exists(PKG)
    assert not r.exists(STAT)
    assert r.read(RATE) == b"101"
    assert r.res.elapsed >= 5.0  # a pause after each broken attempt but the last


# A resume either continues the file at the byte asked for or starts it again:
# the stored file is the package byte for byte, or the download fails.
@pytest.mark.http
@pytest.mark.parametrize("mode,reason", [
    ("full", None),  # 200 with the whole file: stored again from byte 0
    # 206 "bytes */SIZE" with the whole file
    ("star", "the answer to the resume from byte 50000 of 104096 bytes was HTTP 206 with Content-Range bytes */104096"),
    # 206 of a range that starts before the byte asked for
    ("early", "the answer to the resume from byte 50000 of 104096 bytes was HTTP 206 with "
              "Content-Range bytes 49000-104095/104096"),
    # 206 of another total than first announced
    ("total", "the answer to the resume from byte 50000 of 104096 bytes was HTTP 206 with "
              "Content-Range bytes 50000-104095/104097"),
    # 206 naming the asked range, its bytes starting elsewhere
    ("shifted", "stored 105096 bytes of the 104096 the server announced"),
    # 206 of the asked range without its bytes
    ("empty", "stored 50000 bytes of the 104096 the server announced"),
])
def test_resume_answer_continues_or_restarts_never_glues(fetch, mode, reason):
    data = make_package(104096)
    r = _fault_run(fetch, "rewind/50000/%s/Program.bin" % mode, data)
    requests = r.read(FAULT_LOG).decode().splitlines()
    assert requests[0].endswith(" -") and "bytes=" in requests[1], requests
    if reason is None:
        assert r.result == 0, r.stdout
        assert r.read(PKG) == data
        assert "with the whole file: starting again from byte 0" in r.res.stderr, r.res.stderr
        assert r.read(STAT) == b"Stat:0,DownladRate:100"
    else:
        assert r.result == 4, r.stdout
        assert not r.exists(PKG)
        assert not r.exists(STAT)
        assert len(requests) == 2, requests  # nothing more is asked of such a server
        assert r.noted("download of http://127.0.0.1:8080/rewind/50000/%s/Program.bin failed: %s"
                       % (mode, reason)) == 1, r.res.stderr


# A server that keeps resetting and answers every resume with the whole file
# is asked to start again a bounded number of times.
@pytest.mark.http
def test_restarts_are_bounded(fetch):
    r = _fault_run(fetch, "rewind/50000/loop/Program.bin", make_package(104096))
    assert r.result == 4, r.stdout
    assert r.noted("download of http://127.0.0.1:8080/rewind/50000/loop/Program.bin failed: the server answered "
                   "4 resumes with the whole file and never sent all of it") == 1, r.res.stderr
    assert len(r.read(FAULT_LOG).decode().splitlines()) <= 2 * (3 + 1)
    assert not r.exists(PKG)


# A download that never got a byte (server not up yet) is tried three times in
# all, 1 and then 2 seconds apart; the server here listens after 2 s.
@pytest.mark.http
def test_http_server_that_comes_up_late_is_waited_for(fetch):
    data = make_package(200000)
    r = fetch(["http", "http://127.0.0.1:8080/file/Program.bin"],
              servers=["--fault", "/srv/www", "--fault-log", FAULT_LOG, "--late", "2"],
              files={"/srv/www/Program.bin": data})
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    assert r.echoed("Http breakpoint transmission fails. err is 7/0") == 2, r.stdout
    assert r.read(FAULT_LOG).decode().splitlines() == ["GET /file/Program.bin -"]
    assert r.res.elapsed >= 3.0


@pytest.mark.http
@pytest.mark.parametrize("url,attempt", [
    ("http://127.0.0.1:9/Program.bin", "err is 7/"),                      # nothing listens
    ("http://127.0.0.1:8080/resetall/0/Program.bin", "err is 56/"),      # reset before the first byte
])
def test_download_that_never_starts_fails_after_three_attempts(fetch, url, attempt):
    r = fetch(["http", url], servers=["--fault", "/srv/www", "--fault-log", FAULT_LOG],
              files={"/srv/www/Program.bin": make_package(100000)})
    assert r.result == 4, r.stdout
    assert r.stdout.count("Http breakpoint transmission fails. " + attempt) == 3, r.stdout
    assert r.echoed("Fail to call curl_easy_perform, err:" + attempt[len("err is "):-1]) == 1
    assert not r.exists(PKG)
    assert 3.0 <= r.res.elapsed < 6.0, r.res.elapsed


def test_ftp_server_that_comes_up_late_is_waited_for(fetch):
    data = make_package(64 * 1024)
    r = fetch(["remote", 1, "127.0.0.1", "u", "pw", "Program.bin", ""],
              servers=["--ftp", "/srv/ftp", "u", "pw", "--late", "2"], files={"/srv/ftp/Program.bin": data})
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    assert r.echoed("done!") == 1
    assert r.res.elapsed >= 3.0  # pauses of 1 s and 2 s


# An option libcurl cannot set ends the download before it asks for anything.
@pytest.mark.http
@pytest.mark.parametrize("option", ["CURLOPT_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS_STR", "CURLOPT_SSL_VERIFYPEER",
                                    "CURLOPT_MAXREDIRS"])
def test_option_that_cannot_be_set_ends_the_download(fetch, option):
    r = fetch(["http-refused-option", option, "http://127.0.0.1:8080/file/Program.bin"],
              servers=["--fault", "/srv/www", "--fault-log", FAULT_LOG],
              files={"/srv/www/Program.bin": make_package(20000)})
    assert r.result == 4, r.stdout
    assert r.noted("download of http://127.0.0.1:8080/file/Program.bin failed: cannot set libcurl option %s: "
                   "An unknown option was passed in to libcurl" % option) == 1, r.res.stderr
    assert not r.exists(FAULT_LOG)
    assert not r.exists(PKG)
    assert not r.exists(STAT)


@pytest.mark.skipif(not http_cases.built_without_http(), reason="the build has HTTP")
def test_http_refused_without_libcurl(fetch):
    r = fetch(["head", 5, "", "", "", PKG, "http://127.0.0.1:8080/file/Program.bin"],
              servers=["--fault", "/srv/www", "--fault-log", FAULT_LOG],
              files={"/srv/www/Program.bin": make_package(20000)})
    assert r.result == 4, r.stdout
    assert r.noted("HTTP download not available in this build: http://127.0.0.1:8080/file/Program.bin") == 1
    assert not r.exists(FAULT_LOG)
    assert not r.exists(PKG)


# --------------------------------------------- stalls (about 30 s each, own ctest entries)

def _stall_run(fetch, data, stall_at):
    return fetch(["http", "http://127.0.0.1:8080/stall/%d/Program.bin" % stall_at],
                 servers=["--fault", "/srv/www", "--fault-log", FAULT_LOG],
                 files={"/srv/www/Program.bin": data}, timeout=200)


@pytest.mark.stall
@pytest.mark.http
def test_stall_then_resume(fetch):
    data = make_package(3 * MiB + 11)
    k = MiB + 4321
    r = _stall_run(fetch, data, k)
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    requests = r.read(FAULT_LOG).decode().splitlines()
    assert requests == ["GET /stall/%d/Program.bin -" % k, "GET /stall/%d/Program.bin bytes=%d-" % (k, k)]
    assert r.echoed("Http breakpoint transmission fails. err is 28/200") == 1
    # A resumed attempt answers 206, which the message reports too.
    assert r.echoed("Http breakpoint transmission fails. err is 0/206") == 1
    assert r.read(STAT) == b"Stat:0,DownladRate:100"


@pytest.mark.stall
@pytest.mark.http
def test_small_remainder_resume(fetch):
    # The last attempt announces only 100 bytes; the package as a whole is
    # far longer than 10240 and complete.
    data = make_package(200000)
    k = len(data) - 100
    r = _stall_run(fetch, data, k)
    assert r.result == 0, r.stdout
    assert r.read(PKG) == data
    assert "File too small" not in r.stdout
    assert r.read(FAULT_LOG).decode().splitlines()[1].endswith("bytes=%d-" % k)


@pytest.mark.stall
@pytest.mark.http
def test_stall_before_first_byte(fetch):
    # A download that never got a byte is tried three times in all.
    r = _stall_run(fetch, make_package(100000), 0)
    assert r.result == 4
    assert r.echoed("Http breakpoint transmission fails. err is 28/200") == 3, r.stdout
    assert r.echoed("Fail to call curl_easy_perform, err:28") == 1
    assert r.read(FAULT_LOG).decode().splitlines() == ["GET /stall/0/Program.bin -"] * 3
    assert not r.exists(PKG)
    assert not r.exists(STAT)
