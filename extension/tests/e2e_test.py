#!/usr/bin/python3
"""End to end: Chromium (headless, through chromedriver) with the unpacked
extension as the application's installer lays it out (with the bridge
secret), a local page whose <video> plays a local HLS stream, and the
application's bridge with a real core (e2e_host). The extension notices the
stream, the test picks it in the popup, the host answers the consent, and
the finished MP4 and its history row are checked. Screenshots of the page
and the popup are kept in the artifacts folder.

Before the bridge, two servers that are not Mivo hold the first ports of
the bridge's range: one answers the extension's challenge wrongly, one
relays it to the real bridge from its own port (and hands back the real
bridge's challenge too). The extension must leave both after the challenge
and send them nothing else. Once the download is done, clients with the
extension's Origin but without the secret connect to the bridge: each gets
the bridge's challenge and nothing else, one that speaks without answering
and one that answers wrongly are closed, and a broadcast "open" reaches the
extension (it opens the page) but not the one that waits.

usage: e2e_test.py HOST_BINARY EXTENSION_ZIP ARTIFACTS_DIR
Everything stays on 127.0.0.1.
"""
import asyncio
import base64
import functools
import hashlib
import http.server
import json
import os
import pathlib
import queue
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = HERE.parent / "package"
DEADLINE = 90
FIRST_PORT, LAST_PORT = 39527, 39557


def extension_id():
    manifest = json.loads((PACKAGE / "manifest.json").read_text())
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    requested = []

    def do_GET(self):
        Handler.requested.append(self.path)
        super().do_GET()

    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def log_message(self, *args):
        pass


def make_site(folder):
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi",
         "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
         str(folder / "index.m3u8")],
        check=True)
    (folder / "page.html").write_text(
        "<!doctype html><html><head><title>E2E Clip</title></head><body>"
        "<video id=v src=\"index.m3u8\" autoplay muted controls width=320></video></body></html>")
    (folder / "opened.html").write_text("<!doctype html><title>Opened by Mivo</title>")


class Driver:
    """The few W3C WebDriver calls the test needs."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as reply:
            return json.loads(reply.read())["value"]

    def start(self, args):
        # The first tab opens on a blank page. Left alone it opens the new-tab page, which Debian's
        # Chromium sends on to its search engine's start page: a load off this machine that hangs
        # where there is no way out, and chromedriver's first navigation waits for it to end.
        prefs = {"session": {"restore_on_startup": 4, "startup_urls": ["about:blank"]}}
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "pageLoadStrategy": "eager", "goog:chromeOptions": {
            "binary": "/usr/bin/chromium", "args": args, "prefs": prefs}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def script(self, text, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": text, "args": list(args)})

    def screenshot(self, file):
        file.write_bytes(base64.b64decode(self.call("GET", self.s("/screenshot"))))

    def find(self, css):
        found = self.call("POST", self.s("/elements"), {"using": "css selector", "value": css})
        return [list(e.values())[0] for e in found]

    def click(self, element):
        self.call("POST", self.s(f"/element/{element}/click"), {})

    def new_tab(self):
        handle = self.call("POST", self.s("/window/new"), {"type": "tab"})["handle"]
        self.call("POST", self.s("/window"), {"handle": handle})

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


def wait_for(predicate, what, timeout=DEADLINE):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


class FakeBridges:
    """Servers on the first free ports of the bridge's range that are not
    Mivo. Each keeps every message it receives. "wrong" answers a challenge
    with an HMAC made without the secret; "relay" passes the challenge to
    the real bridge (connecting with the extension's Origin) and hands its
    answer back, made for the real bridge's port and not its own."""

    def __init__(self, modes):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.bridge_port = None
        self.fakes = [self._run(self._start(mode)) for mode in modes]

    def _run(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _start(self, mode):
        fake = {"mode": mode, "port": None, "received": []}

        async def serve(ws, path=None):
            try:
                async for text in ws:
                    fake["received"].append(text)
                    message = json.loads(text)
                    if message.get("type") != "challenge":
                        continue
                    if mode == "wrong":
                        await ws.send(json.dumps({"type": "challengeResponse", "hmac": hashlib.sha256(
                            text.encode()).hexdigest()}))
                    else:
                        for answer in await self._relay(text):
                            await ws.send(answer)
            except websockets.ConnectionClosed:
                pass

        for port in range(FIRST_PORT, LAST_PORT + 1):
            try:
                fake["server"] = await websockets.serve(serve, "127.0.0.1", port)
            except OSError:
                continue
            fake["port"] = port
            return fake
        raise AssertionError("no free port in the bridge's range for a fake server")

    async def _relay(self, text):
        """The real bridge's challenge and its answer to the extension's."""
        async with websockets.connect(f"ws://127.0.0.1:{self.bridge_port}/",
                                      origin=f"chrome-extension://{extension_id()}") as real:
            await real.send(text)
            return [await asyncio.wait_for(real.recv(), 10) for _ in range(2)]

    def intruders(self, broadcast):
        """Clients with the extension's Origin and no secret. Each gets the
        bridge's challenge. "speaks" sends the handshake, a rules request and
        a download request without answering; "wrong" answers wrongly; both
        must be closed with nothing more received. "waits" stays silent while
        `broadcast()` has the bridge broadcast, and must receive nothing more."""
        origin = f"chrome-extension://{extension_id()}"
        url = f"ws://127.0.0.1:{self.bridge_port}/"

        async def challenged():
            ws = await websockets.connect(url, origin=origin)
            first = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert first["type"] == "challenge" and len(first["nonce"]) == 64, first
            return ws

        async def closed_after(ws, frames):
            for frame in frames:
                try:
                    await ws.send(json.dumps(frame))
                except websockets.ConnectionClosed:
                    break
            extra = []
            try:
                while True:
                    extra.append(await asyncio.wait_for(ws.recv(), 20))
            except websockets.ConnectionClosed:
                return extra

        async def run():
            speaks, wrong, waits = await challenged(), await challenged(), await challenged()
            got = {
                "speaks": await closed_after(speaks, [
                    {"id": "x", "extensionVersion": "9"}, {"type": "get_rules"},
                    {"type": "request", "id": "x", "data": {"request": {"url": "http://127.0.0.1:9/a.m3u8"}}}]),
                "wrong": await closed_after(wrong, [{"type": "challengeResponse", "hmac": "0" * 64},
                                                    {"type": "get_rules"}]),
            }
            await asyncio.get_running_loop().run_in_executor(None, broadcast)
            try:
                got["waits"] = [await asyncio.wait_for(waits.recv(), 2)]
            except asyncio.TimeoutError:
                got["waits"] = []
            await waits.close()
            return got

        return self._run(run(), DEADLINE + 60)

    def close(self):
        async def stop():
            for fake in self.fakes:
                fake["server"].close()
                await fake["server"].wait_closed()
        self._run(stop())
        self.loop.call_soon_threadsafe(self.loop.stop)


PRIVATE_LOOPBACK = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def in_own_network():
    """Runs the test again inside a network namespace of its own when the
    machine allows one: the extension connects to the first answering port of
    its fixed range, and on a shared machine another Mivo may hold one of
    them; a private loopback keeps the test to its own bridge. Containers
    often refuse new namespaces: then the test runs on the shared loopback,
    where the test runner keeps the other bridge-starting tests apart."""
    if os.environ.get("MIVO_E2E_OWN_NETWORK"):
        return
    probe = subprocess.run(PRIVATE_LOOPBACK + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True)
    if probe.returncode != 0:
        print("no private network namespace here (", probe.stderr.strip(), "): using the shared loopback")
        os.environ["MIVO_E2E_OWN_NETWORK"] = "0"
        return
    os.environ["MIVO_E2E_OWN_NETWORK"] = "1"
    sys.stdout.flush()
    os.execvp("unshare", PRIVATE_LOOPBACK + [sys.executable, __file__, *sys.argv[1:]])


def main():
    in_own_network()
    host_binary, extension_zip, artifacts = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    artifacts.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        site = tmp / "site"
        site.mkdir()
        make_site(site)
        http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      functools.partial(Handler, directory=str(site)))
        threading.Thread(target=http_server.serve_forever, daemon=True).start()
        page = f"http://127.0.0.1:{http_server.server_address[1]}/page.html"

        # Bound before the bridge, so the extension meets them first.
        fakes = FakeBridges(["wrong", "relay"])
        unpacked = tmp / "extension"
        host = subprocess.Popen([host_binary, str(tmp / "app"), extension_zip, str(unpacked)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in host.stdout], daemon=True).start()
        seen = []

        def next_line(match, what):
            end = time.time() + DEADLINE
            for old in seen:
                if match(old):
                    return old
            while time.time() < end:
                try:
                    line = lines.get(timeout=0.5)
                except queue.Empty:
                    continue
                seen.append(line)
                if match(line):
                    return line
            raise AssertionError(f"timed out waiting for {what}; host said {seen}")

        started = next_line(lambda l: "port" in l, "the bridge")
        fakes.bridge_port = started["port"]
        print("bridge on port", started["port"], "after fake servers on", [f["port"] for f in fakes.fakes])
        assert all(f["port"] < started["port"] for f in fakes.fakes), fakes.fakes
        assert (unpacked / "bridge-secret.txt").stat().st_mode & 0o777 == 0o600
        driver_port = free_port()
        driver_log = artifacts / "chromedriver.log"
        chromedriver = subprocess.Popen(["/usr/bin/chromedriver", f"--port={driver_port}", f"--log-path={driver_log}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver = Driver(driver_port)
        try:
            wait_for(lambda: _ready(driver), "chromedriver", 30)
            driver.start(["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          f"--user-data-dir={tmp / 'profile'}", f"--load-extension={unpacked}",
                          "--disable-features=DisableLoadExtensionCommandLineSwitch",
                          "--autoplay-policy=no-user-gesture-required"])
            next_line(lambda l: l.get("clients", 0) >= 1, "the extension's connection")

            driver.go(page)
            state = wait_for(lambda: driver.script(
                "const v=document.getElementById('v');"
                "return v.readyState>=2&&v.currentTime>0?{ready:v.readyState,time:v.currentTime}:null;"),
                "the video to play", 30)
            print("video plays:", state)
            driver.screenshot(artifacts / "page.png")

            driver.new_tab()
            driver.go(f"chrome-extension://{extension_id()}/popup.html")
            # The popup redraws its list every second, so the button is
            # looked up and pressed in one step.
            wait_for(lambda: driver.script("return !!document.querySelector('li button:not([disabled])');"),
                     "the stream in the popup", 30)
            driver.screenshot(artifacts / "popup-before.png")
            wait_for(lambda: driver.script(
                "const b = document.querySelector('li button:not([disabled])');"
                "if (!b) return false; b.click(); return true;"), "the Download button", 10)

            prompt = next_line(lambda l: l.get("prompt") == "browser_download_confirm", "the consent question")
            payload = prompt["payload"]
            assert payload["handler"] == "m3u8", payload
            assert payload["filename"] == "E2E Clip", payload
            assert payload["url"].endswith("/index.m3u8"), payload
            done = next_line(lambda l: "completed" in l or "failed" in l, "the download's end")
            assert "completed" in done, done
            wait_for(lambda: "Added to Mivo" in driver.script("return document.body.innerText;"),
                     "the popup to show the task", 15)
            driver.screenshot(artifacts / "popup-after.png")

            mp4 = pathlib.Path(started["download_dir"]) / "E2E Clip.mp4"
            assert mp4.exists(), f"no {mp4}"
            probe = json.loads(subprocess.run(
                ["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", str(mp4)],
                check=True, capture_output=True, text=True).stdout)
            assert "mp4" in probe["format"]["format_name"], probe["format"]
            assert {s["codec_type"] for s in probe["streams"]} >= {"video", "audio"}, probe["streams"]

            def history():
                with sqlite3.connect(started["db"]) as db:
                    return db.execute("SELECT task_id, path FROM history").fetchall()
            rows = wait_for(history, "the history row", 15)
            assert rows == [(done["completed"], str(mp4))], rows

            # Each server that is not Mivo got one challenge with a fresh
            # nonce and nothing after it: no handshake, rules or request.
            nonces = set()
            for fake in fakes.fakes:
                received = [json.loads(t) for t in fake["received"]]
                assert len(received) == 1 and received[0]["type"] == "challenge", (fake["mode"], received)
                nonce = received[0]["nonce"]
                assert len(nonce) == 64 and all(c in "0123456789abcdef" for c in nonce), nonce
                nonces.add(nonce)
            assert len(nonces) == len(fakes.fakes), nonces
            # Clients without the secret get nothing; the extension gets the
            # broadcast and opens the page.
            opened = f"http://127.0.0.1:{http_server.server_address[1]}/opened.html"

            def broadcast():
                host.stdin.write(f"open {opened}\n")
                host.stdin.flush()
                next_line(lambda l: l.get("broadcast") == opened, "the broadcast")
                wait_for(lambda: "/opened.html" in Handler.requested, "the extension to open the broadcast page", 30)
            intruders = fakes.intruders(broadcast)
            assert intruders == {"speaks": [], "wrong": [], "waits": []}, intruders
            print("e2e passed:", mp4, rows, "fake servers left after their challenge:",
                  [f["mode"] for f in fakes.fakes], "clients without the secret got nothing")
        except BaseException:
            # What the browser side said is the only clue when this fails on another machine.
            if driver_log.exists():
                print("--- chromedriver log (last lines) ---")
                print("\n".join(driver_log.read_text(errors="replace").splitlines()[-60:]))
            raise
        finally:
            driver.quit()
            chromedriver.terminate()
            chromedriver.wait(30)
            host.stdin.close()
            host.wait(30)
            http_server.shutdown()
            fakes.close()


def _ready(driver):
    try:
        return driver.call("GET", "/status")["ready"]
    except Exception:
        return False


if __name__ == "__main__":
    main()
