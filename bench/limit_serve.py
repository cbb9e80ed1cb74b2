#!/usr/bin/env python3
"""limit_serve.py DIR SAMPLES

Serves DIR on 127.0.0.1 at a free port (its first line on standard output
is "port N"): HEAD and GET, single byte ranges, keep-alive. Every 50 ms it
appends "seconds bytes" to SAMPLES: the bytes its clients have read so far,
which is what it has sent less what still waits in the kernel's queues on
either side (its own send queue and the client's receive queue, read from
/proc/net/tcp, as both ends are on this machine). The speed-limit figures of
direct_compare.sh come from this log, the same way for every kind of
download. Runs until SIGTERM.
"""
import http.server
import mimetypes
import os
import re
import signal
import socket
import sys
import threading
import time

ROOT, SAMPLES = sys.argv[1], sys.argv[2]
CHUNK = 16 * 1024
sent = {}  # client port -> body bytes sent on that connection
closed = 0  # bytes of connections the client has closed: all read
sent_lock = threading.Lock()
mimetypes.add_type("application/vnd.apple.mpegurl", ".m3u8")
mimetypes.add_type("video/mp2t", ".ts")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        self.peer = self.client_address[1]
        with sent_lock:
            sent[self.peer] = 0

    def finish(self):
        super().finish()
        global closed
        with sent_lock:
            closed += sent.pop(self.peer, 0)

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        self.answer(body=True)

    def answer(self, body):
        path = os.path.realpath(os.path.join(ROOT, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        start, end, status = 0, size - 1, 200
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                start = int(m.group(1))
                end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            else:
                start = max(size - int(m.group(2)), 0)
            if start >= size or start > end:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.end_headers()
        if not body:
            return
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            while left > 0:
                data = f.read(min(CHUNK, left))
                self.wfile.write(data)
                left -= len(data)
                with sent_lock:
                    sent[self.peer] += len(data)


def queued(port):
    """Bytes still in the kernel per client port: the server socket's send
    queue plus the client socket's receive queue."""
    held = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote = int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)
            tx, rx = (int(x, 16) for x in fields[4].split(":"))
            if local == port:  # the server's end: what it has not sent or had acknowledged
                held[remote] = held.get(remote, 0) + tx
            elif remote == port:  # the client's end: what its reader has not taken
                held[local] = held.get(local, 0) + rx
    return held


def sample(log, start, port):
    while True:
        time.sleep(0.05)
        held = queued(port)
        with sent_lock:
            n = closed + sum(max(b - held.get(peer, 0), 0) for peer, b in sent.items())
        log.write(f"{time.monotonic() - start:.4f} {n}\n")
        log.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
print(f"port {server.server_address[1]}", flush=True)
log = open(SAMPLES, "w")
threading.Thread(target=sample, args=(log, time.monotonic(), server.server_address[1]), daemon=True).start()
server.serve_forever()
