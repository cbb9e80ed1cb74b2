#!/usr/bin/env bash
# Whole HLS downloads of 300, 3,000 and 20,000 small segments: mivo-hls-fetch
# at 1 and at CONCURRENCY segments at once against ffmpeg's own HLS input
# (`ffmpeg -i URL -c copy`, one request at a time) and yt-dlp's native HLS
# downloader (--concurrent-fragments CONCURRENCY), all in the same run on
# one ffmpeg-made stream of SEGMENT_SECONDS-second segments served from
# 127.0.0.1 with DELAY_MS before every answer (none by default). The
# shorter streams are the first segments of the longest one. Every run is
# the whole process: start, playlist, segments, merge and MP4.
#
# The table gives each time, the ratios to each peer and the cost per
# segment; mivo stays linear when its cost per segment does not grow from
# one row to the next (it falls while a fixed start-up cost still counts).
# Each mivo download must have the same video frames as ffmpeg's
# (-f framemd5).
#
#   bash bench/hls_scale_compare.sh            # uses build/bench/*
#   COUNTS="300 3000" DELAY_MS=5 BUILD_DIR=build-x bash bench/hls_scale_compare.sh
. "$(dirname "$0")/lib/common.sh"
COUNTS=${COUNTS:-300 3000 20000}
CONCURRENCY=${CONCURRENCY:-8}
DELAY_MS=${DELAY_MS:-0}
SEGMENT_SECONDS=${SEGMENT_SECONDS:-0.2}

need_built mivo-hls-fetch mivo-bench-serve
need_tools ffmpeg yt-dlp python3 /usr/bin/time
FETCH=$BUILD/bench/mivo-hls-fetch
bench_init hls-scale

MOST=$(tr ' ' '\n' <<<"$COUNTS" | sort -n | tail -1)
# Two frames a segment, and a little more than needed: the muxer's last
# segment may be short.
echo "[bench] making a stream of $MOST segments of $SEGMENT_SECONDS s"
HLS_FRAME_RATE=10 HLS_AUDIO_RATE=32k make_hls_stream "$WORK/www/stream" \
  "$(python3 -c "import sys; print(int(sys.argv[1]) * float(sys.argv[2]) + 1)" "$MOST" "$SEGMENT_SECONDS")" \
  192x108 "$SEGMENT_SECONDS"
# One playlist per count: the head, the first COUNT segments, the end.
for n in $COUNTS; do
  awk -v n="$n" '
    /^#EXTINF/ { if (++seen > n) exit }
    /^#EXT-X-ENDLIST/ { next }
    { print }
    END { print "#EXT-X-ENDLIST" }' "$WORK/www/stream/index.m3u8" > "$WORK/www/stream/first_$n.m3u8"
  got=$(grep -c '^#EXTINF' "$WORK/www/stream/first_$n.m3u8")
  [ "$got" -eq "$n" ] || { echo "the stream has $got segments, not $n" >&2; exit 1; }
done

serve PORT "$WORK/serve.out" "$BUILD/bench/mivo-bench-serve" "$WORK/www" --delay-ms "$DELAY_MS"
echo "[bench] serving on 127.0.0.1:$PORT with ${DELAY_MS} ms per request"

: > "$WORK/results"
for n in $COUNTS; do
  url="http://127.0.0.1:$PORT/stream/first_$n.m3u8"
  out=$WORK/out-$n
  mkdir -p "$out"
  echo "[bench] $n segments: $(machine_line)"
  m1=$(TIMED_OUT=$WORK/m1-$n.json timed "$FETCH" "$url" "$out/m1" m1 --segments 1 --phases 1)
  echo "[bench]   mivo --segments 1: $m1 (seconds, peak RSS kB) $(cat "$WORK/m1-$n.json")"
  mc=$(TIMED_OUT=$WORK/mc-$n.json timed "$FETCH" "$url" "$out/mc" mc --segments "$CONCURRENCY" --phases 1)
  echo "[bench]   mivo --segments $CONCURRENCY: $mc $(cat "$WORK/mc-$n.json")"
  ff=$(timed ffmpeg -v error -nostdin -y -i "$url" -c copy "$out/ff.mp4")
  echo "[bench]   ffmpeg: $ff"
  yc=$(timed yt-dlp --ignore-config --no-cache-dir --quiet --no-progress --no-warnings \
    --concurrent-fragments "$CONCURRENCY" -o "$out/y.%(ext)s" "$url")
  echo "[bench]   yt-dlp --concurrent-fragments $CONCURRENCY: $yc"
  same=yes
  video_frames "$out/ff.mp4" > "$out/ff.frames"
  for m in m1 mc; do
    cmp -s <(video_frames "$out/$m/$m.mp4") "$out/ff.frames" || same=no
  done
  ytdlp_frames=$(video_frames "$(ls "$out"/y.*)" | wc -l)
  echo "$n $m1 $mc $ff $yc $same $(wc -l < "$out/ff.frames") $ytdlp_frames" >> "$WORK/results"
  rm -rf "$out"
done
echo "[bench] after the runs: $(machine_line)"

python3 - "$WORK" "$CONCURRENCY" "$DELAY_MS" "$SEGMENT_SECONDS" <<'PY'
import json, sys
work, c, delay, seg = sys.argv[1:5]
rows = []
for line in open(f"{work}/results"):
    n, t1, r1, tc, rc, tf, rf, ty, ry, same, frames, yframes = line.split()
    rows.append(dict(n=int(n), t1=float(t1), tc=float(tc), tf=float(tf), ty=float(ty), rf=int(rf), ry=int(ry),
                     same=same == "yes", frames=frames, yframes=yframes,
                     m1=json.load(open(f"{work}/m1-{n}.json")), mc=json.load(open(f"{work}/mc-{n}.json"))))
print()
print(f"Whole HLS download of {seg} s segments from 127.0.0.1, {delay} ms per request "
      f"(seconds, and ms per segment in brackets)")
print(f"{'segments':>9} {'mivo@1':>17} {'mivo@' + c:>17} {'ffmpeg':>17} {'yt-dlp@' + c:>17}"
      f" {'ffmpeg/mivo@1':>14} {'ffmpeg/mivo@' + c:>14} {'yt-dlp/mivo@' + c:>15}")
for r in rows:
    cell = lambda t: f"{t:7.2f} ({1000 * t / r['n']:6.3f})"
    print(f"{r['n']:>9} {cell(r['t1']):>17} {cell(r['tc']):>17} {cell(r['tf']):>17} {cell(r['ty']):>17}"
          f" {r['tf'] / r['t1']:13.2f}x {r['tf'] / r['tc']:13.2f}x {r['ty'] / r['tc']:14.2f}x")
print()
print(f"mivo@{c} by phase (seconds from its start), peak RSS in MB (mivo itself; ffmpeg and yt-dlp: the largest"
      f" process of their tree), video frames")
print(f"{'segments':>9} {'segments from':>14} {'last segment':>13} {'done':>8} {'RSS mivo@1':>11} {'mivo@' + c:>8}"
      f" {'ffmpeg':>7} {'yt-dlp':>7}  frames")
for r in rows:
    p = r["mc"]["phases"]
    print(f"{r['n']:>9} {p['downloading']:14.3f} {p['segments_done']:13.3f} {r['mc']['seconds']:8.3f}"
          f" {r['m1']['peak_rss_kb'] / 1024:11.1f} {r['mc']['peak_rss_kb'] / 1024:8.1f}"
          f" {r['rf'] / 1024:7.1f} {r['ry'] / 1024:7.1f}  {r['frames']} "
          f"({'both mivo runs the same as ffmpeg' if r['same'] else 'mivo DIFFERENT from ffmpeg'}; yt-dlp {r['yframes']})")
print()
# Linear growth: the cost per segment of each stream against the one
# before it (at most 1 when nothing grows faster than the stream).
for a, b in zip(rows, rows[1:]):
    per = lambda r, key: r[key] / r["n"]
    print(f"  cost per segment, {b['n']} against {a['n']} segments: "
          + ", ".join(f"{name} {per(b, key) / per(a, key):.2f}"
                      for name, key in ((f"mivo@1", "t1"), (f"mivo@{c}", "tc"), ("ffmpeg", "tf"), (f"yt-dlp@{c}", "ty"))))
PY
