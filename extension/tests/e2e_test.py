#!/usr/bin/python3
"""End to end: Chromium (headless, through chromedriver) with the unpacked
extension, a local page whose <video> plays a local HLS stream, and the
application's bridge with a real core (e2e_host). The extension notices the
stream, the test picks it in the popup, the host answers the consent, and
the finished MP4 and its history row are checked. Screenshots of the page
and the popup are kept in the artifacts folder.

usage: e2e_test.py HOST_BINARY ARTIFACTS_DIR
Everything stays on 127.0.0.1.
"""
import base64
import functools
import hashlib
import http.server
import json
import os
import pathlib
import queue
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = HERE.parent / "package"
DEADLINE = 90


def extension_id():
    manifest = json.loads((PACKAGE / "manifest.json").read_text())
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Handler(http.server.SimpleHTTPRequestHandler):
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
    host_binary, artifacts = sys.argv[1], pathlib.Path(sys.argv[2])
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

        host = subprocess.Popen([host_binary, str(tmp / "app")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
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
        print("bridge on port", started["port"])

        unpacked = tmp / "extension"
        shutil.copytree(PACKAGE, unpacked)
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
            print("e2e passed:", mp4, rows)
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


def _ready(driver):
    try:
        return driver.call("GET", "/status")["ready"]
    except Exception:
        return False


if __name__ == "__main__":
    main()
