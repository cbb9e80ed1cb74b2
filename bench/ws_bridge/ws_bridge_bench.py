#!/usr/bin/python3
"""The browser bridge under 20 extensions that each send 10 "request"
messages for distinct URLs of a small two-segment local HLS stream, against
a bare Beast echo server in the same run.

Measures, per request, the time to its "ack" and to its "taskReceived", and
the CPU time of the server's I/O thread per message (from
/proc/PID/task/TID/schedstat) for the bridge and for the echo peer.
Prints one JSON line with the figures and whether the goals hold.

usage: ws_bridge_bench.py [BUILD_DIR]   (default: build)
Needs Debian's python3-websockets and ffmpeg. Everything stays on 127.0.0.1.
"""
import asyncio
import base64
import functools
import hashlib
import http.server
import json
import multiprocessing
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import websockets

CLIENTS = 20
REQUESTS = 10
ROOT = pathlib.Path(__file__).resolve().parents[2]


def extension_origin():
    manifest = json.loads((ROOT / "extension" / "package" / "manifest.json").read_text())
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "chrome-extension://" + "".join(chr(ord("a") + int(c, 16)) for c in digest)


def make_stream(folder):
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "2",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-f", "hls", "-hls_time", "1",
         "-hls_playlist_type", "vod", str(folder / "index.m3u8")],
        check=True)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(Quiet, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start(driver, *args):
    proc = subprocess.Popen([driver, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    info = json.loads(proc.stdout.readline())
    return proc, info


def io_thread(pid, name="mivo-ws"):
    """The schedstat file of the server's thread called `name`."""
    # The thread names itself once it runs, which may be just after the port is printed.
    deadline = time.monotonic() + 5
    while True:
        found = [task for task in pathlib.Path(f"/proc/{pid}/task").iterdir() if thread_name(task) == name]
        if found or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if len(found) != 1:
        raise RuntimeError(f"expected one {name} thread, found {len(found)}")
    return found[0] / "schedstat"


def thread_name(task):
    try:
        return (task / "comm").read_text().strip()
    except FileNotFoundError:  # a request thread that has just ended
        return None


def cpu_ns(schedstat):
    return int(schedstat.read_text().split()[0])


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    k = min(len(ordered) - 1, max(0, round(p / 100 * (len(ordered) - 1))))
    return ordered[k]


async def bridge_client(port, origin, playlist, index, barrier):
    acks, received, answered = [], [], []
    async with websockets.connect(f"ws://127.0.0.1:{port}/", origin=origin, max_size=None) as ws:
        barrier.wait()  # every client sends at once
        sent = {}
        for n in range(REQUESTS):
            job = str(uuid.uuid4())
            message = {"type": "request", "id": job,
                       "data": {"request": {"url": f"{playlist}?c={index}&r={n}",
                                            "requestHeaders": [{"name": "Referer", "value": "http://127.0.0.1/"}]},
                                "tab": {"url": "", "title": f"bench {index}-{n}"}}}
            sent[job] = time.perf_counter()
            await ws.send(json.dumps(message))
        pending = {job: {"ack", "taskReceived"} for job in sent}
        while any(pending.values()):
            reply = json.loads(await asyncio.wait_for(ws.recv(), 60))
            job = reply.get("jobId")
            if job not in pending or reply.get("type") not in pending[job]:
                continue
            elapsed = (time.perf_counter() - sent[job]) * 1000
            (acks if reply["type"] == "ack" else received).append(elapsed)
            pending[job].discard(reply["type"])
            if not pending[job]:
                answered.append(job)
    return acks, received, answered


async def echo_client(port, text, barrier):
    # The bridge clients' pattern: every message sent at once, then the
    # answers read; echoes come back in order.
    latencies = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None) as ws:
        barrier.wait()
        sent = []
        for _ in range(REQUESTS):
            sent.append(time.perf_counter())
            await ws.send(text)
        for start in sent:
            await asyncio.wait_for(ws.recv(), 60)
            latencies.append((time.perf_counter() - start) * 1000)
    return latencies


def client_process(work, args, barrier, results):
    # One process per client: a single Python process reading every
    # client's replies would add its own queueing to each latency.
    try:
        results.put(asyncio.run(work(*args, barrier)))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        results.put(e)


def run_clients(work, args_of):
    context = multiprocessing.get_context("fork")
    barrier = context.Barrier(CLIENTS)
    results = context.Queue()
    workers = [context.Process(target=client_process, args=(work, args_of(i), barrier, results))
               for i in range(CLIENTS)]
    for w in workers:
        w.start()
    answers = [results.get(timeout=120) for _ in workers]
    for w in workers:
        w.join(30)
    for a in answers:
        if isinstance(a, BaseException):
            raise a
    return answers


def run_bridge(port, origin, playlist):
    acks, received, answered = [], [], []
    for a, r, done in run_clients(bridge_client, lambda i: (port, origin, playlist, i)):
        acks += a
        received += r
        answered += done
    return acks, received, answered


def run_echo(port, text):
    return [ms for one in run_clients(echo_client, lambda i: (port, text)) for ms in one]


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    driver = str(build / "bench" / "mivo-ws-bridge")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        make_stream(folder)
        http_server = serve(folder)
        playlist = f"http://127.0.0.1:{http_server.server_address[1]}/index.m3u8"

        bridge, info = start(driver)
        try:
            thread = io_thread(bridge.pid)
            before = cpu_ns(thread)
            acks, received, answered = run_bridge(info["port"], extension_origin(), playlist)
            bridge_ns = cpu_ns(thread) - before
            # The thread that starts each request's thread, started with the first request.
            launcher_ns = cpu_ns(io_thread(bridge.pid, "mivo-ws-launch"))
        finally:
            bridge.stdin.close()
            bridge.wait(30)

        sample = json.dumps({"type": "request", "id": str(uuid.uuid4()),
                             "data": {"request": {"url": playlist + "?c=0&r=0", "requestHeaders": []},
                                      "tab": {"url": "", "title": "bench"}}})
        echo, echo_info = start(driver, "--echo")
        try:
            thread = io_thread(echo.pid)
            before = cpu_ns(thread)
            echo_latencies = run_echo(echo_info["port"], sample)
            echo_ns = cpu_ns(thread) - before
        finally:
            echo.stdin.close()
            echo.wait(30)
        http_server.shutdown()

    messages = CLIENTS * REQUESTS
    bridge_per_msg = bridge_ns / messages / 1000
    echo_per_msg = echo_ns / len(echo_latencies) / 1000
    ratio = bridge_per_msg / echo_per_msg if echo_per_msg else None
    p99_ack = percentile(acks, 99)
    result = {
        "messages": messages,
        "answered": len(answered),
        "ack_ms": {"p50": percentile(acks, 50), "p99": p99_ack},
        "task_received_ms": {"p50": percentile(received, 50), "p99": percentile(received, 99)},
        "echo_round_trip_ms": {"p50": percentile(echo_latencies, 50), "p99": percentile(echo_latencies, 99)},
        "ack_p99_to_echo_p99": round(p99_ack / percentile(echo_latencies, 99), 2) if echo_latencies else None,
        "load_average": os.getloadavg(),
        "bridge_cpu_us_per_message": round(bridge_per_msg, 1),
        "launcher_cpu_us_per_request": round(launcher_ns / messages / 1000, 1),
        "echo_cpu_us_per_message": round(echo_per_msg, 1),
        "cpu_ratio_bridge_to_echo": round(ratio, 2) if ratio else None,
        "goals": {"every_message_answered": len(answered) == messages,
                  "p99_ack_under_5ms": p99_ack is not None and p99_ack < 5,
                  "cpu_ratio_at_most_2": ratio is not None and ratio <= 2},
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()
