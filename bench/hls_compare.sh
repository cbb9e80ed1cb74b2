#!/usr/bin/env bash
# HLS download speed and CPU: mivo-hls-fetch at 3 and at 8 segments at once
# against ffmpeg's own HLS input (`ffmpeg -i URL -c copy`) and yt-dlp's
# native HLS downloader (--concurrent-fragments 3 and 8), all on the same
# ffmpeg-made stream of 300 one-second 720p segments served from 127.0.0.1
# with 50 ms of delay before every answer.
#
# Every tool is timed the same way: as one whole process from outside
# (GNU time), its wall time and its CPU (user + system, with every child it
# starts: the remux, ffprobe, yt-dlp's ffmpeg). Every tool's output has its
# video frames checked (-f framemd5) against the source stream's. The runs
# go in ROUNDS interleaved rounds and each figure is the median. Then the
# peak memory of the driver at 8 at once on a stream of 2 MB segments.
#
# The closing note gives the ratios to ffmpeg and yt-dlp, the CPU against
# ffmpeg's, and each mivo run against the latency bound: segments x delay /
# concurrency, plus the playlist's own round trip.
#
#   bash bench/hls_compare.sh            # uses build/bench/*
#   BUILD_DIR=build-x bash bench/hls_compare.sh
#   BASE_FETCH=path/to/an/older/mivo-hls-fetch bash bench/hls_compare.sh
#                                        # that driver too, as "base", in the same rounds
. "$(dirname "$0")/lib/common.sh"
DELAY_MS=${DELAY_MS:-50}
SEGMENTS=${SEGMENTS:-300}
ROUNDS=${ROUNDS:-3}
BASE_FETCH=${BASE_FETCH:-}

need_built mivo-hls-fetch mivo-bench-serve
need_tools ffmpeg ffprobe yt-dlp python3 /usr/bin/time
FETCH=$BUILD/bench/mivo-hls-fetch
[ -z "$BASE_FETCH" ] || need_tools "$BASE_FETCH"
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

echo "[bench] the source stream's video frames"
video_frames "$WORK/www/stream/index.m3u8" > "$WORK/source.frames"

TOOLS=(m3 m8)
[ -z "$BASE_FETCH" ] || TOOLS+=(base3 base8)
TOOLS+=(ff y3 y8)

# One run of one tool into the empty folder $2; prints its measurement.
run_tool() { # tool folder
  local ytdlp=(yt-dlp --ignore-config --no-cache-dir --quiet --no-progress --no-warnings)
  case $1 in
    m3) measured "$FETCH" "$URL" "$2" m3 --segments 3 ;;
    m8) measured "$FETCH" "$URL" "$2" m8 --segments 8 ;;
    base3) measured "$BASE_FETCH" "$URL" "$2" base3 --segments 3 ;;
    base8) measured "$BASE_FETCH" "$URL" "$2" base8 --segments 8 ;;
    ff) measured ffmpeg -v error -nostdin -y -i "$URL" -c copy "$2/ff.mp4" ;;
    y3) measured "${ytdlp[@]}" --concurrent-fragments 3 -o "$2/y3.%(ext)s" "$URL" ;;
    y8) measured "${ytdlp[@]}" --concurrent-fragments 8 -o "$2/y8.%(ext)s" "$URL" ;;
  esac
}

# The one media file a tool left in its folder.
output_of() { # folder
  find "$1" -maxdepth 1 -type f \( -name '*.mp4' -o -name '*.ts' -o -name '*.mkv' \) | head -1
}

: > "$WORK/runs"
for round in $(seq 1 "$ROUNDS"); do
  for tool in "${TOOLS[@]}"; do
    out="$WORK/out-$tool"
    rm -rf "$out"
    mkdir -p "$out"
    line=$(run_tool "$tool" "$out" 2> "$WORK/$tool.err") || { cat "$WORK/$tool.err" >&2; exit 1; }
    frames=-
    # The frames are checked once per tool (decoding 300 s of video takes
    # long); every round's output is a whole download all the same.
    if [ "$round" = 1 ]; then
      file=$(output_of "$out")
      if [ -n "$file" ] && cmp -s <(video_frames "$file") "$WORK/source.frames"; then frames=same; else frames=DIFFERENT; fi
    fi
    echo "$tool $line $frames" >> "$WORK/runs"
    echo "[bench] round $round $tool: $line $frames (wall cpu user sys peak_rss_kb frames)"
    rm -rf "$out"
  done
done

echo "[bench] mivo-hls-fetch --segments 8 on 2 MB segments"
BIG=$(TIMED_OUT=$WORK/big.json measured "$FETCH" "$BIG_URL" "$WORK/out-big" big --segments 8 2> "$WORK/big.err") ||
  { cat "$WORK/big.err" >&2; exit 1; }
BIG_SELF_RSS=$(json_field "$(cat "$WORK/big.json")" peak_rss_kb)
rm -rf "$WORK/out-big"
# The engine validates ffmpeg by running it once (`ffmpeg -version`), once
# in the life of the application's process: each mivo run above, a fresh
# process, pays it; a download in a running application does not.
VALIDATION=$(measured ffmpeg -version)
BIG_SEGMENT_KB=$(( $(du -sk "$WORK/www/big" | cut -f1) / 60 ))
echo "[bench] after the runs: $(machine_line)"

python3 - "$WORK/runs" "$BIG" "$BIG_SEGMENT_KB" "$SEGMENTS" "$DELAY_MS" "$(wc -l < "$WORK/source.frames")" \
  "$BIG_SELF_RSS" "$VALIDATION" <<'EOF'
import statistics, sys
runs_file, big, big_kb, segments, delay, source_frames, big_self_rss, validation = sys.argv[1:9]
segments, delay = int(segments), float(delay)
runs, frames = {}, {}
for line in open(runs_file):
    tool, wall, cpu, user, sys_, rss, same = line.split()
    runs.setdefault(tool, []).append((float(wall), float(cpu), float(user), float(sys_), int(rss)))
    if same != "-":
        frames[tool] = same
med = {t: tuple(statistics.median(r[i] for r in rs) for i in range(5)) for t, rs in runs.items()}
names = {"m3": "mivo --segments 3", "m8": "mivo --segments 8", "base3": "base mivo --segments 3",
         "base8": "base mivo --segments 8", "ff": "ffmpeg -i URL -c copy", "y3": "yt-dlp --concurrent-frag 3",
         "y8": "yt-dlp --concurrent-frag 8"}
n = len(next(iter(runs.values())))
print()
print(f"HLS download of {segments} one-second 720p segments, {delay:g} ms delay per request; "
      f"median of {n} rounds, every tool timed as a whole process from outside")
print(f"  {'':28} {'wall s':>8} {'cpu s':>7} {'user':>6} {'sys':>6} {'peak RSS':>9}  frames")
for t in names:
    if t in med:
        w, c, u, s, r = med[t]
        print(f"  {names[t]:28} {w:8.2f} {c:7.2f} {u:6.2f} {s:6.2f} {r / 1024:7.1f} MB  "
              f"{frames.get(t, '?')} ({source_frames} in the source)")
print()
ff_w, ff_c = med["ff"][0], med["ff"][1]
for c, m, y in ((3, "m3", "y3"), (8, "m8", "y8"), (3, "base3", "y3"), (8, "base8", "y8")):
    if m not in med:
        continue
    w, cpu = med[m][0], med[m][1]
    label = names[m].replace(" --segments ", "@")
    # No download of N segments at C at once, each answered after D ms, can
    # end before N x D / C, plus the round trip of the playlist itself.
    bound = segments * delay / 1000 / c + delay / 1000
    goal = 1.15 if c == 8 else 1.10
    print(f"  {label:14} vs ffmpeg: {ff_w / w:5.2f}x faster, {cpu / ff_c:4.2f}x its CPU"
          f"{'   (goal <= 1.30x)' if c == 8 else ''}")
    print(f"  {label:14} vs yt-dlp@{c}: {med[y][0] / w:5.2f}x faster, {cpu / med[y][1]:4.2f}x its CPU")
    print(f"  {label:14} vs latency bound ({segments} x {delay:g} ms / {c} + {delay:g} ms = {bound:.3f} s): "
          f"{w / bound:5.3f}x   (goal <= {goal:.2f}x)")
bw, bc, bu, bs, brss = big.split()
print(f"  peak RSS at 8 at once, ~{int(big_kb) / 1024:.1f} MB segments: the engine's process "
      f"{int(big_self_rss) / 1024:.1f} MB (goal < 64 MB), the largest of its tree {int(brss) / 1024:.1f} MB")
vcpu = float(validation.split()[1])
print(f"  of each mivo run's CPU, the validation of ffmpeg (ffmpeg -version, once per application process): "
      f"{vcpu:.2f} s; mivo@8 without it: {(med['m8'][1] - vcpu) / ff_c:4.2f}x ffmpeg's CPU")
EOF
