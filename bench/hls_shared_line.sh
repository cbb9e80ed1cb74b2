#!/usr/bin/env bash
# HLS download on one slow line shared by every connection: mivo-hls-fetch
# at 8 segments at once against ffmpeg's own HLS input (`ffmpeg -i URL -c
# copy`), both from a server on 127.0.0.1 whose connections together send
# at most RATE bytes per second (bench/shared_line_serve.py). The line, not
# the machine, is the bottleneck: a good client fills it from start to end
# and finishes in about the time ffmpeg's one connection takes. The
# segments are large enough that 8 of them sharing the line take longer
# than any whole-request time-out of 30 s would allow.
#
#   bash bench/hls_shared_line.sh             # 1 MB/s, 8 segments of ~4 MB
#   RATE=2000000 SEGMENTS=8 bash bench/hls_shared_line.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
FETCH=$BUILD/bench/mivo-hls-fetch
RATE=${RATE:-1000000}
SEGMENTS=${SEGMENTS:-8}
SEGMENT_SECONDS=${SEGMENT_SECONDS:-4}
BITRATE=${BITRATE:-8M}
CONCURRENCY=${CONCURRENCY:-8}

[ -x "$FETCH" ] || { echo "missing $FETCH: build the project first" >&2; exit 1; }
for tool in ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mivo-hls-line-XXXXXX")
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

SECONDS_TOTAL=$((SEGMENTS * SEGMENT_SECONDS))
echo "[bench] making a stream of $SEGMENTS segments of $SEGMENT_SECONDS s at $BITRATE"
mkdir -p "$WORK/www/stream"
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -t "$SECONDS_TOTAL" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -force_key_frames "expr:gte(t,n_forced*$SEGMENT_SECONDS)" \
  -b:v "$BITRATE" -minrate "$BITRATE" -maxrate "$BITRATE" -bufsize "$BITRATE" -x264-params nal-hrd=cbr \
  -f hls -hls_time "$SEGMENT_SECONDS" -hls_playlist_type vod -hls_list_size 0 \
  -hls_segment_filename "$WORK/www/stream/seg_%04d.ts" "$WORK/www/stream/index.m3u8"
STREAM_KB=$(du -sk "$WORK/www/stream" | cut -f1)

python3 "$ROOT/bench/shared_line_serve.py" "$WORK/www" "$RATE" > "$WORK/serve.out" &
SERVER_PID=$!
for _ in $(seq 1 100); do
  grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break
  sleep 0.05
done
PORT=$(awk '/^port /{print $2}' "$WORK/serve.out")
URL="http://127.0.0.1:$PORT/stream/index.m3u8"
echo "[bench] serving ${STREAM_KB} KB on 127.0.0.1:$PORT, one line of $RATE bytes/s for all connections"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

echo "[bench] mivo-hls-fetch --segments $CONCURRENCY"
M=$("$FETCH" "$URL" "$WORK/out-m" line --segments "$CONCURRENCY")
echo "$M"

echo "[bench] ffmpeg -i URL -c copy"
mkdir -p "$WORK/out-ff"
t0=$(now)
ffmpeg -v error -nostdin -y -i "$URL" -c copy "$WORK/out-ff/ff.mp4"
FF=$(elapsed "$t0" "$(now)")

python3 - "$M" "$FF" "$STREAM_KB" "$RATE" "$CONCURRENCY" <<'PY'
import json, sys
m, ff, kb, rate, c = json.loads(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
line = kb * 1024 / rate
print()
print(f"HLS download of {kb / 1024:.1f} MB on one line of {rate / 1e6:.2f} MB/s shared by all connections (seconds)")
print(f"  the line's own bound (size / rate)   {line:8.2f}")
print(f"  mivo --segments {c:<3}                 {m['seconds']:8.2f}   peak RSS {m['peak_rss_kb'] / 1024:.1f} MB")
print(f"  ffmpeg -i URL -c copy                {ff:8.2f}")
print(f"  mivo@{c} / ffmpeg time: {m['seconds'] / ff:5.2f}x   (goal <= 1.10x)")
PY
