#!/usr/bin/env python3
"""limit_serve.py DIR SAMPLES

Serves DIR on 127.0.0.1 at a free port (its first line on standard output
is "port N"): HEAD and GET, single byte ranges, keep-alive. Every 50 ms it
appends "seconds bytes" to SAMPLES: the body bytes its clients have read so
far, which is what each server socket has put on the wire (the bytes
acknowledged, from TCP_INFO, and those in flight, from its queue less what
it has not sent yet) less what still waits in the client's receive queue
(read from /proc/net/tcp, as both ends are on this machine) and less the
response heads. Every figure comes from the kernel, so a sample never
counts bytes that a write is still handing over, nor misses those whose
acknowledgement is delayed.
The speed-limit figures of direct_compare.sh come from this log, the same
way for every kind of download. Runs until SIGTERM.
"""
import fcntl
import http.server
import mimetypes
import os
import re
import signal
import socket
import struct
import sys
import threading
import time

ROOT, SAMPLES = sys.argv[1], sys.argv[2]
CHUNK = 16 * 1024
TCP_INFO_BYTES_ACKED = 120  # offset of tcpi_bytes_acked in struct tcp_info
SIOCOUTQ = 0x5411  # bytes not yet acknowledged, sent or not
SIOCOUTQNSD = 0x894B  # bytes not yet sent
connections = {}  # client port -> [server socket, bytes of response heads sent]
closed = 0  # body bytes of connections the client has closed: all read
state_lock = threading.Lock()


def queue_size(sock, request):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), request, b"\0" * 4))[0]


def bytes_out(sock):
    """Bytes the socket has put on the wire: acknowledged or in flight."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    acked = struct.unpack_from("Q", info, TCP_INFO_BYTES_ACKED)[0]
    return acked + queue_size(sock, SIOCOUTQ) - queue_size(sock, SIOCOUTQNSD)


mimetypes.add_type("application/vnd.apple.mpegurl", ".m3u8")
mimetypes.add_type("video/mp2t", ".ts")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        self.peer = self.client_address[1]
        with state_lock:
            connections[self.peer] = [self.connection, 0]

    def flush_headers(self):
        if hasattr(self, "_headers_buffer"):
            with state_lock:
                connections[self.peer][1] += sum(len(line) for line in self._headers_buffer)
        super().flush_headers()

    def finish(self):
        super().finish()
        global closed
        with state_lock:
            sock, heads = connections.pop(self.peer)
            closed += bytes_out(sock) - heads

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


def receive_queues(port):
    """Bytes the client sockets of this server hold unread, by client port."""
    held = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote = int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)
            if remote == port:
                held[local] = int(fields[4].split(":")[1], 16)
    return held


def sample(log, start, port):
    while True:
        time.sleep(0.05)
        with state_lock:
            held = receive_queues(port)
            n = closed + sum(bytes_out(sock) - heads - held.get(peer, 0)
                             for peer, (sock, heads) in connections.items())
        log.write(f"{time.monotonic() - start:.4f} {n}\n")
        log.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
print(f"port {server.server_address[1]}", flush=True)
log = open(SAMPLES, "w")
threading.Thread(target=sample, args=(log, time.monotonic(), server.server_address[1]), daemon=True).start()
server.serve_forever()
