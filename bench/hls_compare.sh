#!/usr/bin/env bash
# HLS download speed: mivo-hls-fetch at 3 and at 8 segments at once against
# ffmpeg's own HLS input (`ffmpeg -i URL -c copy`) and yt-dlp's native HLS
# downloader (--concurrent-fragments 3 and 8), all on the same ffmpeg-made
# stream of 300 one-second segments served from 127.0.0.1 with 50 ms of
# delay before every answer. Then the peak memory of the driver at 8 at
# once on a stream of 2 MB segments, and whether its MP4 has the same video
# frames as ffmpeg's download (-f framemd5). The closing note also gives
# each mivo run against the latency bound, segments x delay / concurrency.
#
#   bash bench/hls_compare.sh            # uses build/bench/*
#   BUILD_DIR=build-x bash bench/hls_compare.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
FETCH=$BUILD/bench/mivo-hls-fetch
SERVE=$BUILD/bench/mivo-bench-serve
DELAY_MS=${DELAY_MS:-50}
SEGMENTS=${SEGMENTS:-300}

for tool in "$FETCH" "$SERVE"; do
  [ -x "$tool" ] || { echo "missing $tool: build the project first" >&2; exit 1; }
done
for tool in ffmpeg ffprobe yt-dlp python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mivo-hls-bench-XXXXXX")
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# One-second key frames, so every segment is one second long.
make_stream() { # dir seconds size video-options...
  local dir=$1 seconds=$2 size=$3
  shift 3
  mkdir -p "$dir"
  ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=$size:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$seconds" -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -force_key_frames "expr:gte(t,n_forced*1)" "$@" \
    -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod -hls_list_size 0 \
    -hls_segment_filename "$dir/seg_%04d.ts" "$dir/index.m3u8"
}

echo "[bench] making a stream of $SEGMENTS one-second segments"
make_stream "$WORK/www/stream" "$SEGMENTS" 1280x720
echo "[bench] making a stream of 2 MB segments"
make_stream "$WORK/www/big" 60 1280x720 -b:v 16M -minrate 16M -maxrate 16M -bufsize 16M -x264-params nal-hrd=cbr

"$SERVE" "$WORK/www" --delay-ms "$DELAY_MS" > "$WORK/serve.out" &
SERVER_PID=$!
for _ in $(seq 1 100); do
  grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break
  sleep 0.05
done
PORT=$(awk '/^port /{print $2}' "$WORK/serve.out")
URL="http://127.0.0.1:$PORT/stream/index.m3u8"
BIG_URL="http://127.0.0.1:$PORT/big/index.m3u8"
echo "[bench] serving on 127.0.0.1:$PORT with ${DELAY_MS} ms per request"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
json_field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }

run_mivo() { # concurrency url name
  local out
  out=$("$FETCH" "$2" "$WORK/out-$3" "$3" --segments "$1")
  echo "$out" >&2
  echo "$out"
}

echo "[bench] mivo-hls-fetch --segments 3"
M3=$(run_mivo 3 "$URL" m3)
echo "[bench] mivo-hls-fetch --segments 8"
M8=$(run_mivo 8 "$URL" m8)

echo "[bench] ffmpeg -i URL -c copy"
mkdir -p "$WORK/out-ff"
t0=$(now)
ffmpeg -v error -nostdin -y -i "$URL" -c copy "$WORK/out-ff/ff.mp4"
FF=$(elapsed "$t0" "$(now)")

run_ytdlp() { # concurrency
  mkdir -p "$WORK/out-y$1"
  local t
  t=$(now)
  yt-dlp --ignore-config --no-cache-dir --quiet --no-progress --no-warnings \
    --concurrent-fragments "$1" -o "$WORK/out-y$1/y$1.%(ext)s" "$URL"
  elapsed "$t" "$(now)"
}
echo "[bench] yt-dlp --concurrent-fragments 3"
Y3=$(run_ytdlp 3)
echo "[bench] yt-dlp --concurrent-fragments 8"
Y8=$(run_ytdlp 8)

echo "[bench] frames of mivo's MP4 against ffmpeg's download"
frames() { ffmpeg -v error -nostdin -i "$1" -map 0:v:0 -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'; }
M8_PATH=$(json_field "$M8" path)
if cmp -s <(frames "$M8_PATH") <(frames "$WORK/out-ff/ff.mp4"); then SAME=yes; else SAME=no; fi
FRAME_COUNT=$(frames "$M8_PATH" | wc -l)

echo "[bench] mivo-hls-fetch --segments 8 on 2 MB segments"
BIG=$(run_mivo 8 "$BIG_URL" big)
BIG_SEGMENT_KB=$(( $(du -sk "$WORK/www/big" | cut -f1) / 60 ))

python3 - "$M3" "$M8" "$FF" "$Y3" "$Y8" "$BIG" "$SAME" "$FRAME_COUNT" "$BIG_SEGMENT_KB" "$SEGMENTS" "$DELAY_MS" <<'EOF'
import json, sys
m3, m8, ff, y3, y8, big = json.loads(sys.argv[1]), json.loads(sys.argv[2]), float(sys.argv[3]), \
    float(sys.argv[4]), float(sys.argv[5]), json.loads(sys.argv[6])
same, frames, big_kb, segments, delay = sys.argv[7], sys.argv[8], sys.argv[9], sys.argv[10], sys.argv[11]
print()
print(f"HLS download of {segments} one-second segments, {delay} ms delay per request (seconds, lower is better)")
print(f"  mivo --segments 3            {m3['seconds']:8.2f}   cpu {m3['cpu_seconds']:.2f} s   peak RSS {m3['peak_rss_kb'] / 1024:.1f} MB")
print(f"  mivo --segments 8            {m8['seconds']:8.2f}   cpu {m8['cpu_seconds']:.2f} s   peak RSS {m8['peak_rss_kb'] / 1024:.1f} MB")
print(f"  ffmpeg -i URL -c copy        {ff:8.2f}")
print(f"  yt-dlp --concurrent-frag 3   {y3:8.2f}")
print(f"  yt-dlp --concurrent-frag 8   {y8:8.2f}")
print()
print(f"  mivo@3 vs ffmpeg:   {ff / m3['seconds']:5.2f}x faster   (goal >= 2.5x)")
print(f"  mivo@3 vs yt-dlp@3: {y3 / m3['seconds']:5.2f}x faster   (goal >= 1.0x)")
print(f"  mivo@8 vs ffmpeg:   {ff / m8['seconds']:5.2f}x faster   (goal >= 5x)")
print(f"  mivo@8 vs yt-dlp@8: {y8 / m8['seconds']:5.2f}x faster")
# No download of N segments at C at once, each answered after D ms, can end
# before N x D / C: the closing note gives each run against that bound.
for c, m, goal in ((3, m3, 1.10), (8, m8, 1.15)):
    bound = int(segments) * float(delay) / 1000 / c
    print(f"  mivo@{c} vs latency bound ({segments} x {delay} ms / {c} = {bound:.3f} s): "
          f"{m['seconds'] / bound:5.3f}x   (goal <= {goal:.2f}x)")
print(f"  peak RSS at 8 at once, ~{int(big_kb) / 1024:.1f} MB segments: {big['peak_rss_kb'] / 1024:.1f} MB   (goal < 64 MB)")
print(f"  same video frames as ffmpeg's download: {same} ({frames.strip()} frames)")
EOF
