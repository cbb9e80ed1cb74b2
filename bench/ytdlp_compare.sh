#!/usr/bin/env bash
# yt-dlp downloads: mivo-ytdlp-fetch (the page resolved by yt-dlp inside the
# managed runtime, every stream fetched and muxed by our pipeline) against
# yt-dlp doing the whole download itself, in the same run, from 127.0.0.1:
#   - an ffmpeg-made DASH manifest (separate video and audio, 1 s segments)
#     served with 20 ms of delay per request: yt-dlp -f bv+ba;
#   - a page with a plain <video src> of a 200 MB file: yt-dlp's default.
# Then the driver's peak memory and whether the muxed DASH download has the
# same video frames as yt-dlp's (-f framemd5), and whether the single file
# arrived byte for byte.
#
#   bash bench/ytdlp_compare.sh            # uses build/bench/*
#   BUILD_DIR=build-x bash bench/ytdlp_compare.sh
. "$(dirname "$0")/lib/common.sh"
DELAY_MS=${DELAY_MS:-20}
DASH_SECONDS=${DASH_SECONDS:-120}
BIG_MB=${BIG_MB:-200}

need_built mivo-ytdlp-fetch mivo-bench-serve
need_tools ffmpeg ffprobe yt-dlp python3
FETCH=$BUILD/bench/mivo-ytdlp-fetch
bench_init ytdlp-bench

echo "[bench] making a DASH manifest of $DASH_SECONDS s (video and audio apart)"
mkdir -p "$WORK/dash/dash" "$WORK/file"
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440" \
  -t "$DASH_SECONDS" -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -b:v 2M \
  -c:a aac -b:a 96k -f dash -seg_duration 1 -adaptation_sets "id=0,streams=v id=1,streams=a" \
  "$WORK/dash/dash/manifest.mpd"
echo "[bench] making a ${BIG_MB} MB single file and its page"
seconds=$(( BIG_MB * 8 / 50 ))
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440" \
  -t "$seconds" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 50M -minrate 50M -maxrate 50M -bufsize 50M \
  -x264-params nal-hrd=cbr -c:a aac "$WORK/file/big.mp4"
echo '<html><head><title>Big clip</title></head><body><video src="big.mp4"></video></body></html>' \
  > "$WORK/file/page.html"

serve DASH_PORT "$WORK/dash.serve" "$BUILD/bench/mivo-bench-serve" "$WORK/dash" --delay-ms "$DELAY_MS"
serve FILE_PORT "$WORK/file.serve" "$BUILD/bench/mivo-bench-serve" "$WORK/file" --delay-ms 0
DASH_URL="http://127.0.0.1:$DASH_PORT/dash/manifest.mpd"
FILE_URL="http://127.0.0.1:$FILE_PORT/page.html"
echo "[bench] DASH on 127.0.0.1:$DASH_PORT (${DELAY_MS} ms per request), file on 127.0.0.1:$FILE_PORT"

echo "[bench] $(machine_line)"

run_mivo() { # url name
  local out
  out=$("$FETCH" "$1" "$WORK/out-$2" 2> "$WORK/mivo-$2.log") || { cat "$WORK/mivo-$2.log" >&2; exit 1; }
  echo "$out" >&2
  echo "$out"
}
run_ytdlp() { # url name format-args...
  local url=$1 name=$2 t
  shift 2
  mkdir -p "$WORK/out-y$name"
  t=$(now)
  yt-dlp --ignore-config --no-cache-dir --quiet --no-progress --no-warnings "$@" \
    -o "$WORK/out-y$name/y.%(ext)s" "$url"
  elapsed "$t" "$(now)"
}

echo "[bench] DASH: mivo-ytdlp-fetch"
MD=$(run_mivo "$DASH_URL" dash)
echo "[bench] DASH: yt-dlp -f bv+ba"
YD=$(run_ytdlp "$DASH_URL" dash -f bv+ba)
echo "[bench] file: mivo-ytdlp-fetch"
MF=$(run_mivo "$FILE_URL" file)
echo "[bench] file: yt-dlp"
YF=$(run_ytdlp "$FILE_URL" file)

MD_PATH=$(json_field "$MD" path)
YD_PATH=$(ls "$WORK"/out-ydash/y.*)
if cmp -s <(video_frames "$MD_PATH") <(video_frames "$YD_PATH"); then SAME=yes; else SAME=no; fi
FRAME_COUNT=$(video_frames "$MD_PATH" | wc -l)
MF_PATH=$(json_field "$MF" path)
if cmp -s "$MF_PATH" "$WORK/file/big.mp4"; then BYTES_SAME=yes; else BYTES_SAME=no; fi

python3 - "$MD" "$YD" "$MF" "$YF" "$SAME" "$FRAME_COUNT" "$BYTES_SAME" "$DASH_SECONDS" "$DELAY_MS" "$BIG_MB" <<'PY'
import json, sys
md, yd, mf, yf = json.loads(sys.argv[1]), float(sys.argv[2]), json.loads(sys.argv[3]), float(sys.argv[4])
same, frames, bytes_same, dash_s, delay, big = sys.argv[5:11]
print()
print(f"yt-dlp page downloads (seconds, lower is better; the resolution by yt-dlp is included in both)")
print(f"  DASH {dash_s} s, {delay} ms per request   mivo {md['seconds']:7.2f}   yt-dlp -f bv+ba {yd:7.2f}   "
      f"peak RSS {md['peak_rss_kb'] / 1024:.1f} MB")
print(f"  <video> file of {big} MB           mivo {mf['seconds']:7.2f}   yt-dlp          {yf:7.2f}   "
      f"peak RSS {mf['peak_rss_kb'] / 1024:.1f} MB")
print()
print(f"  DASH: mivo time / yt-dlp time = {md['seconds'] / yd:5.2f}   (goal <= 1.1)")
print(f"  file: mivo time / yt-dlp time = {mf['seconds'] / yf:5.2f}   (goal <= 1.0)")
print(f"  peak RSS: {max(md['peak_rss_kb'], mf['peak_rss_kb']) / 1024:.1f} MB   (goal < 64 MB; yt-dlp's resolver child not counted)")
print(f"  DASH video frames equal to yt-dlp's download: {same} ({frames.strip()} frames)")
print(f"  single file byte for byte: {bytes_same}")
PY
