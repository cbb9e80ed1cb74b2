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
. "$(dirname "$0")/lib/common.sh"
RATE=${RATE:-1000000}
SEGMENTS=${SEGMENTS:-8}
SEGMENT_SECONDS=${SEGMENT_SECONDS:-4}
BITRATE=${BITRATE:-8M}
CONCURRENCY=${CONCURRENCY:-8}

need_built mivo-hls-fetch
need_tools ffmpeg python3
FETCH=$BUILD/bench/mivo-hls-fetch
bench_init hls-line

echo "[bench] making a stream of $SEGMENTS segments of $SEGMENT_SECONDS s at $BITRATE"
make_hls_stream "$WORK/www/stream" $((SEGMENTS * SEGMENT_SECONDS)) 1280x720 "$SEGMENT_SECONDS" --no-audio \
  -b:v "$BITRATE" -minrate "$BITRATE" -maxrate "$BITRATE" -bufsize "$BITRATE" -x264-params nal-hrd=cbr
STREAM_KB=$(du -sk "$WORK/www/stream" | cut -f1)

serve PORT "$WORK/serve.out" python3 "$ROOT/bench/shared_line_serve.py" "$WORK/www" "$RATE"
URL="http://127.0.0.1:$PORT/stream/index.m3u8"
echo "[bench] serving ${STREAM_KB} KB on 127.0.0.1:$PORT, one line of $RATE bytes/s for all connections"

echo "[bench] $(machine_line)"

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
