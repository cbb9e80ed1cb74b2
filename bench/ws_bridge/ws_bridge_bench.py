#!/usr/bin/python3
"""The browser bridge under 20 extensions that each send 10 "request"
messages for distinct URLs of a small two-segment local HLS stream, against
a bare Beast echo server in the same run.

The clients are build/bench/mivo-ws-load, one thread each. Measures, per
request, the time to its "ack" and to its "taskReceived", and the CPU time
of the server's I/O thread per message (from
/proc/PID/task/TID/schedstat) for the bridge and for the echo peer. Each
server takes its burst alone, the echo's first, so neither shares the
machine with the other's clients. Prints one JSON line with the figures and
whether the goals hold.

usage: ws_bridge_bench.py [BUILD_DIR]   (default: build)
Needs ffmpeg. Everything stays on 127.0.0.1.
"""
import base64
import functools
import hashlib
import http.server
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import uuid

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


def run_load(build, *args):
    """The clients (build/bench/mivo-ws-load): their latencies in milliseconds."""
    done = subprocess.run([str(build / "bench" / "mivo-ws-load"), *map(str, (*args, CLIENTS, REQUESTS))],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"mivo-ws-load {args[0]} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def run_bridge(build, port, origin, playlist):
    answers = run_load(build, "bridge", port, origin, playlist)
    return answers["acks"], answers["received"], answers["answered"]


def run_echo(build, port, text):
    return run_load(build, "echo", port, text)["echo"]


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    driver = str(build / "bench" / "mivo-ws-bridge")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        make_stream(folder)
        http_server = serve(folder)
        playlist = f"http://127.0.0.1:{http_server.server_address[1]}/index.m3u8"

        sample = json.dumps({"type": "request", "id": str(uuid.uuid4()),
                             "data": {"request": {"url": playlist + "?c=0&r=0", "requestHeaders": []},
                                      "tab": {"url": "", "title": "bench"}}})
        echo, echo_info = start(driver, "--echo")
        bridge = None
        try:
            echo_thread = io_thread(echo.pid)

            def echo_burst():
                before = cpu_ns(echo_thread)
                latencies = run_echo(build, echo_info["port"], sample)
                return latencies, cpu_ns(echo_thread) - before

            echo_latencies, echo_ns = echo_burst()

            bridge, info = start(driver)
            thread = io_thread(bridge.pid)
            before = cpu_ns(thread)
            acks, received, answered = run_bridge(build, info["port"], extension_origin(), playlist)
            bridge_ns = cpu_ns(thread) - before
            # The thread that starts each request's thread, started with the first request.
            launcher_ns = cpu_ns(io_thread(bridge.pid, "mivo-ws-launch"))
        finally:
            if bridge:
                bridge.stdin.close()
                bridge.wait(30)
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
        "answered": answered,
        "ack_ms": {"p50": percentile(acks, 50), "p99": p99_ack},
        "task_received_ms": {"p50": percentile(received, 50), "p99": percentile(received, 99)},
        "echo_round_trip_ms": {"p50": percentile(echo_latencies, 50), "p99": percentile(echo_latencies, 99)},
        "ack_p99_to_echo_p99": round(p99_ack / percentile(echo_latencies, 99), 2) if echo_latencies else None,
        "load_average": os.getloadavg(),
        "bridge_cpu_us_per_message": round(bridge_per_msg, 1),
        "launcher_cpu_us_per_request": round(launcher_ns / messages / 1000, 1),
        "echo_cpu_us_per_message": round(echo_per_msg, 1),
        "cpu_ratio_bridge_to_echo": round(ratio, 2) if ratio else None,
        "goals": {"every_message_answered": answered == messages,
                  "p99_ack_under_5ms": p99_ack is not None and p99_ack < 5,
                  "cpu_ratio_at_most_2": ratio is not None and ratio <= 2},
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()
