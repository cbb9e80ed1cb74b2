#!/usr/bin/env python3
"""shared_line_serve.py DIR RATE

Serves DIR on 127.0.0.1 at a free port (its first line on standard output
is "port N") as one slow line: all its connections together send at most
RATE body bytes per second, shared out piece by piece in the order they
ask, as a home line or a busy uplink does. GET and HEAD, keep-alive, no
ranges. Runs until SIGTERM.
"""
import http.server
import mimetypes
import os
import signal
import socket
import sys
import threading
import time

ROOT, RATE = sys.argv[1], float(sys.argv[2])
PIECE = 8 * 1024

mimetypes.add_type("application/vnd.apple.mpegurl", ".m3u8")
mimetypes.add_type("video/mp2t", ".ts")


class Line:
    """One byte budget: each piece takes its turn on the wire."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def take(self, n):
        with self.lock:
            start = max(time.monotonic(), self.free_at)
            self.free_at = start + n / self.rate
            done = self.free_at
        delay = done - time.monotonic()
        if delay > 0:
            time.sleep(delay)


LINE = Line(RATE)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # A small send buffer, so the kernel does not hide the line's pace.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def answer(self, body):
        path = os.path.normpath(os.path.join(ROOT, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(os.path.abspath(ROOT)) or not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if not body:
            return
        with open(path, "rb") as f:
            while True:
                piece = f.read(PIECE)
                if not piece:
                    break
                LINE.take(len(piece))
                try:
                    self.wfile.write(piece)
                except (BrokenPipeError, ConnectionResetError):
                    return


def main():
    ROOT_ABS = os.path.abspath(ROOT)
    globals()["ROOT"] = ROOT_ABS
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
