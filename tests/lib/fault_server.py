#!/usr/bin/python3
"""HTTP faults that nginx cannot make, for the download tests (standard
library only; listens on 127.0.0.1 only).

    fault_server.py --root DIR [--port 8080] [--log FILE]

Paths (NAME is a file in DIR):
    /file/NAME              the file, honouring "Range: bytes=S-" (206)
    /stall/K/NAME           like /file, but a response that starts before
                            byte K sends up to byte K and then nothing more,
                            holding the connection open (K=0: stalls before
                            the first byte)
    /reset/K/NAME           like /stall, but resets the connection (TCP RST)
                            after byte K instead of holding it
    /resetall/K/NAME        like /reset/K, and every later request is reset
                            before any byte of its answer
    /redirect/N/NAME        N redirects (302) in a row, then /file/NAME
    /goto/LOCATION          one redirect (302) to LOCATION, any address
    /missing                404 with a small HTML page
    /nolength/NAME          200 without Content-Length, ended by closing
    /refuse/N/NAME          the first N requests get 503, then /file/NAME
    /rewind/K/MODE/NAME     the first request resets after byte K as /reset/K
                            does (later ones without a range get the whole
                            file); every range request is answered by MODE:
                              full     200 with the whole file
                              star     206 "Content-Range: bytes */SIZE"
                                       and the whole file
                              early    206 of the range from 1000 bytes
                                       before the asked byte
                              shifted  206 naming the asked range, bytes from
                                       1000 before it
                              total    206 from the asked byte, the total in
                                       Content-Range one byte larger
                              empty    206 of the asked range with no body
                              loop     (every request) 200 that resets after
                                       byte K

--listen-after S binds the port only S seconds after the start (a server
that is still starting).

--log appends one line per request: "METHOD PATH RANGE" (RANGE "-" when the
request has none).
"""

import argparse
import http.server
import os
import re
import socket
import struct
import sys
import threading
import time

STALL_HOLD_SECONDS = 120  # longer than any client waits: the client gives up first
RESET_DRAIN_SECONDS = 0.3  # lets the bytes sent reach the client before the reset drops the rest
CHUNK = 16384


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fault/1"

    def log_message(self, fmt, *args):
        pass

    def _record(self):
        log = self.server.request_log
        if log:
            with self.server.lock, open(log, "a") as f:
                f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Range", "-")))

    def _file(self, name):
        path = os.path.join(self.server.root, os.path.basename(name))
        return path if os.path.isfile(path) else None

    def _range_start(self):
        m = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        return int(m.group(1)) if m else None

    def _send_file(self, name, stall_at=None, length=True, reset=False, ranges=True):
        path = self._file(name)
        if not path:
            return self._missing()
        size = os.path.getsize(path)
        start = self._range_start() if ranges else None
        if start is not None and start >= size:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if start is None:
            self.send_response(200)
            start = 0
        else:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        if length:
            self.send_header("Content-Length", str(size - start))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        stop = size
        if stall_at is not None and (start < stall_at or stall_at == 0):
            stop = min(stall_at, size)
        with open(path, "rb") as f:
            f.seek(start)
            left = stop - start
            while left > 0:
                data = f.read(min(CHUNK, left))
                if not data:
                    break
                self.wfile.write(data)
                left -= len(data)
        self.wfile.flush()
        if stop < size:
            if reset:
                time.sleep(RESET_DRAIN_SECONDS)
                self._reset()
            else:
                self._hold()

    def _rewind(self, k, mode, name):
        path = self._file(name)
        start = self._range_start()
        if mode == "loop" and path:
            # Never the whole file: every answer is a 200 that resets after byte K.
            return self._send_file(name, stall_at=k, reset=True, ranges=False)
        if not path or start is None:
            return self._send_file(name, stall_at=None if self._seen_before() else k, reset=True)
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        if mode == "full":
            status, headers, body = 200, [], data
        elif mode == "star":
            status, headers, body = 206, [("Content-Range", "bytes */%d" % size)], data
        elif mode == "early":
            status, body = 206, data[max(0, start - 1000):]
            headers = [("Content-Range", "bytes %d-%d/%d" % (max(0, start - 1000), size - 1, size))]
        elif mode == "shifted":
            status, body = 206, data[max(0, start - 1000):]
            headers = [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))]
        elif mode == "total":
            status, body = 206, data[start:]
            headers = [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size + 1))]
        elif mode == "empty":
            status, body = 206, b""
            headers = [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))]
        else:
            return self._missing()
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _reset(self):
        # A zero linger time makes close() send RST instead of FIN.
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def _hold(self):
        # Nothing more comes; wait until the client hangs up.
        self.close_connection = True
        self.connection.settimeout(1.0)
        deadline = time.monotonic() + STALL_HOLD_SECONDS
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(1):
                    return
            except OSError as e:
                if "timed out" not in str(e):
                    return

    def _seen_before(self):
        """How many requests for this path came before this one."""
        with self.server.lock:
            seen = self.server.seen.get(self.path, 0)
            self.server.seen[self.path] = seen + 1
        return seen

    def _missing(self):
        body = (b"<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1>"
                b"<p>The requested package was not found on this server.</p></body></html>\n")
        self.send_response(404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._record()
        parts = self.path.lstrip("/").split("/")
        kind = parts[0]
        try:
            if kind == "file" and len(parts) == 2:
                return self._send_file(parts[1])
            if kind == "stall" and len(parts) == 3:
                return self._send_file(parts[2], stall_at=int(parts[1]))
            if kind in ("reset", "resetall") and len(parts) == 3:
                if kind == "resetall" and self._seen_before() > 0:
                    return self._reset()
                return self._send_file(parts[2], stall_at=int(parts[1]), reset=True)
            if kind == "rewind" and len(parts) == 4:
                return self._rewind(int(parts[1]), parts[2], parts[3])
            if kind == "redirect" and len(parts) == 3:
                n = int(parts[1])
                if n == 0:
                    return self._send_file(parts[2])
                target = "/redirect/%d/%s" % (n - 1, parts[2]) if n > 1 else "/file/" + parts[2]
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if kind == "goto" and len(parts) > 1:
                self.send_response(302)
                self.send_header("Location", self.path[len("/goto/"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if kind == "nolength" and len(parts) == 2:
                return self._send_file(parts[1], length=False)
            if kind == "refuse" and len(parts) == 3:
                if self._seen_before() < int(parts[1]):
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                return self._send_file(parts[2])
        except (BrokenPipeError, ConnectionResetError):
            return
        return self._missing()


class Server(http.server.ThreadingHTTPServer):
    """A client that drops its connection between requests is no fault of the
    server's: the default report of it is a traceback on the standard error
    the tool under test shares, which can land inside one of the tool's lines."""

    daemon_threads = True

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--log")
    p.add_argument("--listen-after", type=float, default=0.0)
    args = p.parse_args(argv)
    time.sleep(args.listen_after)
    server = Server(("127.0.0.1", args.port), Handler)
    server.root = args.root
    server.request_log = args.log
    server.lock = threading.Lock()
    server.seen = {}
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
