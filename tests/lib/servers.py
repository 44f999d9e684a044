#!/usr/bin/python3
"""Test servers for the package transfers, started INSIDE the device sandbox.

Every server listens on 127.0.0.1 of the sandbox's own network namespace
(so the well-known ports 69, 21, 80 and 443 never clash between sandboxes),
is started by the caller and stopped by its PID.  Outside a sandbox they
refuse to start: they would bind the host's ports, and the HTTPS server adds
its test CA to the system CA bundle, which must only ever be the sandbox's
own copy.

As a library (inside the sandbox):

    with Tftpd("/srv/tftp"), Ftpd("/srv/ftp", "user", "pass"):
        ...

As a command, for tests that run a program in the sandbox with servers up:

    servers.py [--tftp DIR] [--tftp-refuse N | --tftp-stall N] [--ftp DIR USER PASS]
               [--http DIR] [--fault DIR] [--fault-log FILE] [--late S] -- COMMAND [ARG...]

starts the servers asked for, runs COMMAND, stops the servers and exits
with COMMAND's status.  --tftp-stall N sends the first N blocks of a
file and then nothing more (a transfer that hangs half-way).  --http serves DIR over http://127.0.0.1/ and
https://127.0.0.1/ (certificate of a test CA that is trusted in the
sandbox) and https://127.0.0.1:8443/ (certificate of a CA nobody trusts).
--fault runs the project's fault server (fault_server.py) on port 8080.
--late S starts the FTP and fault servers listening only S seconds after
COMMAND has started (a server that is still starting up).

Uses Debian's tftpd-hpa, python3-pyftpdlib, nginx-light and openssl.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
PYTHON = "/usr/bin/python3"
HOST = "127.0.0.1"
TFTP_PORT = 69
FTP_PORT = 21
HTTP_PORT = 80
HTTPS_PORT = 443
HTTPS_UNTRUSTED_PORT = 8443
FAULT_PORT = 8080
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
TFTP_MAX_BLKSIZE = "65464"


class ServerError(Exception):
    pass


def inside_sandbox():
    return os.path.isdir("/run/sandbox") and os.path.exists("/run/sandbox/bin")


def _require_sandbox():
    if not inside_sandbox():
        raise ServerError("test servers run only inside tests/sandbox/run")


def _wait_tcp(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise ServerError("server on port %d exited with %s" % (port, proc.returncode))
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise ServerError("nothing listens on %s:%d after %.0f s" % (HOST, port, timeout))


def _udp_bound(port):
    want = ":%04X" % port
    with open("/proc/net/udp") as f:
        next(f)
        return any(line.split()[1].endswith(want) for line in f)


def _wait_udp(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise ServerError("UDP server on port %d exited with %s" % (port, proc.returncode))
        if _udp_bound(port):
            return
        time.sleep(0.02)
    raise ServerError("nothing bound to UDP port %d after %.0f s" % (port, timeout))


class Server:
    """One server process, stopped by its PID."""

    name = "server"

    def __init__(self):
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def _spawn(self, argv, **kw):
        _require_sandbox()
        kw.setdefault("stdin", subprocess.DEVNULL)
        self.proc = subprocess.Popen(argv, start_new_session=True, **kw)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class Tftpd(Server):
    """tftpd-hpa serving DIR on 127.0.0.1:69.  With refuse=N the first N read
    requests are answered with "File not found" by a stand-in that then hands
    its socket to tftpd-hpa (inetd mode), which serves every later request."""

    name = "tftp"

    def __init__(self, root, refuse=0, stall=0):
        super().__init__()
        self.root = root
        self.refuse = refuse
        self.stall = stall

    def start(self):
        if self.stall:
            self._spawn([PYTHON, os.path.realpath(__file__), "--tftp-staller", self.root, str(self.stall)])
        elif self.refuse:
            self._spawn([PYTHON, os.path.realpath(__file__), "--tftp-refuser", self.root, str(self.refuse)])
        else:
            # It needs 127.0.0.2 on lo to resolve its bind address (the
            # sandbox adds it) and reports a failure only to syslog.
            self._spawn(["in.tftpd", "-4", "-L", "-s", "-a", "%s:%d" % (HOST, TFTP_PORT), "-B", TFTP_MAX_BLKSIZE,
                         self.root])
        _wait_udp(TFTP_PORT, self.proc)


def _tftp_refuser(root, count):
    """Answers COUNT read requests with an error, then becomes tftpd-hpa on
    the same socket."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((HOST, TFTP_PORT))
    for _ in range(count):
        data, peer = sock.recvfrom(65536)
        if data[:2] == b"\x00\x01":  # RRQ
            sock.sendto(b"\x00\x05\x00\x01File not found\x00", peer)
    os.dup2(sock.fileno(), 0)
    os.execvp("in.tftpd", ["in.tftpd", "-s", "-B", TFTP_MAX_BLKSIZE, "-t", "600", root])


def _tftp_staller(root, blocks):
    """Serves the first BLOCKS blocks of each file asked for (honouring a
    blksize option), then goes silent, keeping the transfer open."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((HOST, TFTP_PORT))
    stalled = []
    while True:
        data, peer = sock.recvfrom(65536)
        if data[:2] != b"\x00\x01":  # RRQ
            continue
        fields = data[2:].split(b"\x00")
        options = {fields[i].lower(): fields[i + 1] for i in range(2, len(fields) - 1, 2)}
        with open(os.path.join(root, fields[0].decode().lstrip("/")), "rb") as f:
            content = f.read()
        transfer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        transfer.bind((HOST, 0))
        transfer.settimeout(5)
        size = 512
        if b"blksize" in options:
            size = int(options[b"blksize"])
            transfer.sendto(b"\x00\x06blksize\x00%d\x00" % size, peer)
            transfer.recvfrom(65536)  # ACK 0
        for n in range(1, blocks + 1):
            transfer.sendto(b"\x00\x03" + n.to_bytes(2, "big") + content[(n - 1) * size:n * size], peer)
            transfer.recvfrom(65536)
        stalled.append(transfer)  # never answered again, never closed


class Ftpd(Server):
    """pyftpdlib with one user, serving DIR on 127.0.0.1:21."""

    name = "ftp"

    def __init__(self, root, user, password, late=0.0):
        super().__init__()
        self.root, self.user, self.password, self.late = root, user, password, late

    def start(self):
        self._spawn(_delayed(self.late, [PYTHON, "-m", "pyftpdlib", "-i", HOST, "-p", str(FTP_PORT), "-u",
                                         self.user, "-P", self.password, "-d", self.root]),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.late:
            _wait_tcp(FTP_PORT, self.proc)


def _delayed(seconds, argv):
    """argv, started only after the given seconds (at once for 0)."""
    if not seconds:
        return argv
    return [PYTHON, "-c", "import os, sys, time; time.sleep(float(sys.argv[1])); os.execv(sys.argv[2], sys.argv[2:])",
            str(seconds)] + argv


def _openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(workdir, name):
    """A self-signed CA; returns (cert, key) paths."""
    cert, key = os.path.join(workdir, name + ".crt"), os.path.join(workdir, name + ".key")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
             "-keyout", key, "-out", cert, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_server_cert(workdir, name, ca, ip=HOST):
    """A certificate for IP and localhost signed by CA."""
    cert, key, csr = (os.path.join(workdir, name + ext) for ext in (".crt", ".key", ".csr"))
    ext = os.path.join(workdir, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:%s,DNS:localhost\nextendedKeyUsage=serverAuth\n" % ip)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + ip, "-keyout", key, "-out", csr)
    _openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-days", "2",
             "-extfile", ext, "-out", cert)
    return cert, key


def trust_ca(cert):
    """Adds CERT to the sandbox's own copy of the system CA bundle."""
    _require_sandbox()
    with open(cert) as src, open(SYSTEM_CA_BUNDLE, "a") as bundle:
        bundle.write("\n" + src.read())


NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    types {{ }}
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen {host}:{http};
        listen {host}:{https} ssl;
        ssl_certificate {trusted_cert};
        ssl_certificate_key {trusted_key};
        root {root};
    }}
    server {{
        listen {host}:{untrusted} ssl;
        ssl_certificate {untrusted_cert};
        ssl_certificate_key {untrusted_key};
        root {root};
    }}
}}
"""


class Nginx(Server):
    """nginx in the foreground with its own prefix: DIR over HTTP (80), HTTPS
    with a trusted test CA (443) and HTTPS with an unknown CA (8443).  nginx
    honours Range, so resumed downloads work against it."""

    name = "http"

    def __init__(self, root):
        super().__init__()
        self.root = root
        self.prefix = None

    def start(self):
        _require_sandbox()
        self.prefix = tempfile.mkdtemp(prefix="nginx.", dir="/tmp")
        trusted_ca = make_ca(self.prefix, "update-test-ca")
        untrusted_ca = make_ca(self.prefix, "unknown-ca")
        trusted = make_server_cert(self.prefix, "trusted", trusted_ca)
        untrusted = make_server_cert(self.prefix, "untrusted", untrusted_ca)
        trust_ca(trusted_ca[0])
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=self.prefix, host=HOST, http=HTTP_PORT, https=HTTPS_PORT,
                                      untrusted=HTTPS_UNTRUSTED_PORT, root=os.path.abspath(self.root),
                                      trusted_cert=trusted[0], trusted_key=trusted[1],
                                      untrusted_cert=untrusted[0], untrusted_key=untrusted[1]))
        self._spawn(["nginx", "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")])
        for port in (HTTP_PORT, HTTPS_PORT, HTTPS_UNTRUSTED_PORT):
            _wait_tcp(port, self.proc)


class FaultServer(Server):
    """The project's fault server (fault_server.py) on 127.0.0.1:8080."""

    name = "fault"

    def __init__(self, root, log=None, late=0.0):
        super().__init__()
        self.root, self.log, self.late = root, log, late

    def start(self):
        argv = [PYTHON, os.path.join(HERE, "fault_server.py"), "--port", str(FAULT_PORT), "--root", self.root]
        if self.log:
            argv += ["--log", self.log]
        if self.late:
            argv += ["--listen-after", str(self.late)]
        self._spawn(argv)
        if not self.late:
            _wait_tcp(FAULT_PORT, self.proc)


def main(argv):
    if len(argv) == 3 and argv[0] == "--tftp-refuser":
        _tftp_refuser(argv[1], int(argv[2]))
        return 1
    if len(argv) == 3 and argv[0] == "--tftp-staller":
        _tftp_staller(argv[1], int(argv[2]))
        return 1
    p = argparse.ArgumentParser(description="Run COMMAND with test servers up (inside the sandbox).")
    p.add_argument("--tftp", metavar="DIR")
    p.add_argument("--tftp-refuse", type=int, default=0, metavar="N")
    p.add_argument("--tftp-stall", type=int, default=0, metavar="N")
    p.add_argument("--ftp", nargs=3, metavar=("DIR", "USER", "PASS"))
    p.add_argument("--http", metavar="DIR")
    p.add_argument("--fault", metavar="DIR")
    p.add_argument("--fault-log", metavar="FILE")
    p.add_argument("--late", type=float, default=0.0, metavar="S")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no command given")
    servers = []
    if args.tftp:
        servers.append(Tftpd(args.tftp, args.tftp_refuse, args.tftp_stall))
    if args.ftp:
        servers.append(Ftpd(*args.ftp, late=args.late))
    if args.http:
        servers.append(Nginx(args.http))
    if args.fault:
        servers.append(FaultServer(args.fault, args.fault_log, late=args.late))
    try:
        for s in servers:
            s.start()
        sys.stdout.flush()
        return subprocess.run(command).returncode
    except ServerError as e:
        print("servers: %s" % e, file=sys.stderr)
        return 125
    finally:
        for s in reversed(servers):
            s.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
