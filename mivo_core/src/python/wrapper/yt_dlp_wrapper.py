"""Resolves one page with yt-dlp and prints its information record as JSON.

Run by the managed interpreter as `python3.11 yt_dlp_wrapper.cpython-311.pyc`
with the URL as the whole of its standard input (UTF-8), so that the URL and
its query stay out of the process list. The URL is handed to yt-dlp's Python
API as data; it never goes through yt-dlp's option parser. Request headers for
yt-dlp's own requests come as one JSON object of strings in
MIVO_HTTP_HEADERS. On failure the reason goes to standard error and the exit
code is not 0: OUT_OF_MEMORY when yt-dlp ran out of the memory the
application allows its child.
"""

import json
import os
import site
import sys

OUT_OF_MEMORY = 12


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


def _ran_out_of_memory(error):
    """True when a MemoryError is the error or lies behind it: yt-dlp wraps
    what its extractors raise in errors of its own."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, MemoryError):
            return True
        seen.add(id(error))
        exc_info = getattr(error, "exc_info", None)
        behind = exc_info[1] if isinstance(exc_info, tuple) and len(exc_info) > 1 else None
        error = error.__cause__ or error.__context__ or behind
    return False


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
    url = sys.stdin.buffer.read().decode("utf-8", "replace")
    if len(argv) != 1 or not url:
        print("usage: yt_dlp_wrapper < URL", file=sys.stderr)
        return 2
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
        return OUT_OF_MEMORY if _ran_out_of_memory(error) else 1
    if record is None:
        print("no information record", file=sys.stderr)
        return 1
    sys.stdout.write(json.dumps(record))
    sys.stdout.write("\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    try:
        code = main(sys.argv)
    except MemoryError:
        print("out of memory", file=sys.stderr)
        code = OUT_OF_MEMORY
    sys.exit(code)
