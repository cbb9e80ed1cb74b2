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
. "$(dirname "$0")/lib/common.sh"
DELAY_MS=${DELAY_MS:-50}
SEGMENTS=${SEGMENTS:-300}

need_built mivo-hls-fetch mivo-bench-serve
need_tools ffmpeg ffprobe yt-dlp python3
FETCH=$BUILD/bench/mivo-hls-fetch
bench_init hls-bench

echo "[bench] making a stream of $SEGMENTS one-second segments"
make_hls_stream "$WORK/www/stream" "$SEGMENTS" 1280x720 1
echo "[bench] making a stream of 2 MB segments"
make_hls_stream "$WORK/www/big" 60 1280x720 1 -b:v 16M -minrate 16M -maxrate 16M -bufsize 16M -x264-params nal-hrd=cbr

serve PORT "$WORK/serve.out" "$BUILD/bench/mivo-bench-serve" "$WORK/www" --delay-ms "$DELAY_MS"
URL="http://127.0.0.1:$PORT/stream/index.m3u8"
BIG_URL="http://127.0.0.1:$PORT/big/index.m3u8"
echo "[bench] serving on 127.0.0.1:$PORT with ${DELAY_MS} ms per request"
echo "[bench] $(machine_line)"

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
M8_PATH=$(json_field "$M8" path)
if cmp -s <(video_frames "$M8_PATH") <(video_frames "$WORK/out-ff/ff.mp4"); then SAME=yes; else SAME=no; fi
FRAME_COUNT=$(video_frames "$M8_PATH" | wc -l)

echo "[bench] mivo-hls-fetch --segments 8 on 2 MB segments"
BIG=$(run_mivo 8 "$BIG_URL" big)
BIG_SEGMENT_KB=$(( $(du -sk "$WORK/www/big" | cut -f1) / 60 ))
echo "[bench] after the runs: $(machine_line)"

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
