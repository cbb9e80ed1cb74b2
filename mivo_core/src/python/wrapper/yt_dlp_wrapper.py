"""Resolves one page with yt-dlp and prints its information record as JSON.

Run by the managed interpreter as `python3.11 yt_dlp_wrapper.cpython-311.pyc URL`.
The URL is handed to yt-dlp's Python API as data; it never goes through
yt-dlp's option parser. Request headers for yt-dlp's own requests come as one
JSON object of strings in MIVO_HTTP_HEADERS. On failure the reason goes to
standard error and the exit code is not 0.
"""

import json
import os
import site
import sys


def _private_path():
    # Only the managed runtime: no user site-packages of the machine.
    user_site = getattr(site, "USER_SITE", None)
    if user_site:
        sys.path[:] = [p for p in sys.path if not p.startswith(user_site)]


def _headers():
    raw = os.environ.get("MIVO_HTTP_HEADERS")
    if not raw:
        return {}
    try:
        value = json.loads(raw)
    except ValueError as error:
        print(f"[yt-dlp-wrapper] MIVO_HTTP_HEADERS ignored: {error}", file=sys.stderr)
        return {}
    if not isinstance(value, dict):
        return {}
    return {str(k): str(v) for k, v in value.items() if isinstance(v, str)}


class _StderrLogger:
    def debug(self, msg):
        pass

    def info(self, msg):
        pass

    def warning(self, msg):
        print(msg, file=sys.stderr)

    def error(self, msg):
        print(msg, file=sys.stderr)


def main(argv):
    if len(argv) != 2:
        print("usage: yt_dlp_wrapper URL", file=sys.stderr)
        return 2
    url = argv[1]
    _private_path()
    try:
        import yt_dlp
    except ImportError as error:
        print(f"yt-dlp is not installed: {error}", file=sys.stderr)
        return 3
    options = {
        "quiet": True,
        "no_warnings": True,
        "noprogress": True,
        "skip_download": True,
        "logger": _StderrLogger(),
        "http_headers": _headers(),
    }
    try:
        with yt_dlp.YoutubeDL(options) as ydl:
            info = ydl.extract_info(url, download=False)
            record = ydl.sanitize_info(info)
    except Exception as error:  # yt-dlp reports every failure as an exception
        print(str(error), file=sys.stderr)
        return 1
    if record is None:
        print("no information record", file=sys.stderr)
        return 1
    sys.stdout.write(json.dumps(record))
    sys.stdout.write("\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
