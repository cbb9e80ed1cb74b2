#!/usr/bin/env bash
# HLS download of a stream whose audio is a separate rendition (a video-only
# variant and an EXT-X-MEDIA audio playlist, SEGMENTS one-second segments
# each) against the same content muxed: once with the same number of
# segments (half-second segments, so the same requests and about the same
# bytes) and once with the same playing time (one-second segments, half the
# requests). All three from 127.0.0.1 with DELAY_MS before every answer, by
# mivo-hls-fetch at CONCURRENCY segments at once, in one run. Prints the
# ratios and checks that the demuxed result has its sound.
#
#   bash bench/hls_demuxed_compare.sh            # uses build/bench/*
#   BUILD_DIR=build-x bash bench/hls_demuxed_compare.sh
. "$(dirname "$0")/lib/common.sh"
DELAY_MS=${DELAY_MS:-50}
SEGMENTS=${SEGMENTS:-300}
CONCURRENCY=${CONCURRENCY:-3}

need_built mivo-hls-fetch mivo-bench-serve
need_tools ffmpeg ffprobe python3
FETCH=$BUILD/bench/mivo-hls-fetch
bench_init hls-demuxed

make_demuxed() { # dir
  mkdir -p "$1"
  ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$SEGMENTS" -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -force_key_frames "expr:gte(t,n_forced*1)" \
    -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod -hls_list_size 0 \
    -master_pl_name master.m3u8 -var_stream_map "v:0,agroup:aud,name:v a:0,agroup:aud,default:yes,name:a" \
    -hls_segment_filename "$1/%v_%04d.ts" "$1/%v.m3u8"
}

echo "[bench] making the demuxed stream ($SEGMENTS video + audio segments)"
make_demuxed "$WORK/www/demuxed"
echo "[bench] making the muxed streams (1 s and 0.5 s segments)"
make_hls_stream "$WORK/www/muxed1" "$SEGMENTS" 1280x720 1
make_hls_stream "$WORK/www/muxed05" "$SEGMENTS" 1280x720 0.5

count() { grep -vc '^#' "$1"; }
DEMUXED_REQUESTS=$(( $(count "$WORK/www/demuxed/v.m3u8") + $(count "$WORK/www/demuxed/a.m3u8") ))
MUXED1_REQUESTS=$(count "$WORK/www/muxed1/index.m3u8")
MUXED05_REQUESTS=$(count "$WORK/www/muxed05/index.m3u8")

serve PORT "$WORK/serve.out" "$BUILD/bench/mivo-bench-serve" "$WORK/www" --delay-ms "$DELAY_MS"
BASE="http://127.0.0.1:$PORT"
echo "[bench] serving on 127.0.0.1:$PORT with ${DELAY_MS} ms per request"
echo "[bench] $(machine_line)"

run_mivo() { # url name
  "$FETCH" "$1" "$WORK/out-$2" "$2" --segments "$CONCURRENCY"
}

echo "[bench] demuxed"
DEMUXED=$(run_mivo "$BASE/demuxed/master.m3u8" demuxed)
echo "[bench] muxed, same number of segments"
MUXED05=$(run_mivo "$BASE/muxed05/index.m3u8" muxed05)
echo "[bench] muxed, same playing time"
MUXED1=$(run_mivo "$BASE/muxed1/index.m3u8" muxed1)

DEMUXED_PATH=$(json_field "$DEMUXED" path)
STREAMS=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$DEMUXED_PATH" | sort | tr '\n' ' ')

python3 - "$DEMUXED" "$MUXED05" "$MUXED1" "$DEMUXED_REQUESTS" "$MUXED05_REQUESTS" "$MUXED1_REQUESTS" \
  "$SEGMENTS" "$DELAY_MS" "$CONCURRENCY" "$STREAMS" <<'PY'
import json, sys
d, m05, m1 = (json.loads(a) for a in sys.argv[1:4])
rd, r05, r1, segments, delay, conc, streams = sys.argv[4:11]
print()
print(f"HLS download, {segments} s of 720p with sound, {delay} ms per request, {conc} segments at once (seconds)")
print(f"  demuxed (video + audio rendition, {rd} requests)   {d['seconds']:8.2f}   peak RSS {d['peak_rss_kb'] / 1024:.1f} MB")
print(f"  muxed, same segment count ({r05} requests)        {m05['seconds']:8.2f}   peak RSS {m05['peak_rss_kb'] / 1024:.1f} MB")
print(f"  muxed, same playing time ({r1} requests)          {m1['seconds']:8.2f}")
print()
print(f"  demuxed / muxed with the same number of segments: {d['seconds'] / m05['seconds']:5.2f}x   (goal <= 1.10x)")
print(f"  demuxed / muxed with the same playing time:       {d['seconds'] / m1['seconds']:5.2f}x   (twice the requests)")
print(f"  streams of the demuxed result: {streams.strip()}")
PY
