#!/usr/bin/env bash
# Single-file download speed: mivo-direct-fetch against curl and aria2c
# (one connection each) on the same 1 GiB file served by nginx on
# 127.0.0.1, in RUNS rounds (best time and highest peak RSS counted), then
# the speed limit, for each kind of download: mivo-direct-fetch with
# --limit-mb LIMIT_MB on a file of LIMIT_SECONDS seconds at that rate, and
# with --limit-mb MEDIA_LIMIT_MB an HLS download (mivo-hls-fetch, 8
# segments at once, a stream whose audio is a rendition of its own) and a
# yt-dlp download (mivo-ytdlp-fetch, a page with a <video> file), each of
# about LIMIT_SECONDS seconds at that rate. The limited downloads are
# served by bench/limit_serve.py, which logs every 50 ms the bytes its
# client has read; every figure comes from that log: the average over the transfer
# and the least and most bytes in a one-second window after the first
# second (when the limiter's initial full bucket is spent).
# The last line is one JSON object: the rates and their ratios, the peak
# RSS of each tool, the limit figures (as ratios to the limit) and whether
# each goal is met.
#
#   bash bench/direct_compare.sh            # uses build/bench/mivo-*-fetch
#   BUILD_DIR=build-x RUNS=3 bash bench/direct_compare.sh
. "$(dirname "$0")/lib/common.sh"
RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-1024}
LIMIT_MB=${LIMIT_MB:-20}
LIMIT_SECONDS=${LIMIT_SECONDS:-30}
MEDIA_LIMIT_MB=${MEDIA_LIMIT_MB:-3}

need_built mivo-direct-fetch mivo-hls-fetch mivo-ytdlp-fetch
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
need_tools "$NGINX" curl aria2c python3 ffmpeg /usr/bin/time
FETCH=$BUILD/bench/mivo-direct-fetch
HLS_FETCH=$BUILD/bench/mivo-hls-fetch
YTDLP_FETCH=$BUILD/bench/mivo-ytdlp-fetch
bench_init direct-bench

mkdir -p "$WORK/www" "$WORK/nginx" "$WORK/out"
echo "[bench] writing a ${SIZE_MB} MiB file and a $((LIMIT_MB * LIMIT_SECONDS)) MB one"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom > "$WORK/www/big.bin"
head -c "$((LIMIT_MB * LIMIT_SECONDS * 1000000))" /dev/urandom > "$WORK/www/limited.bin"
# One clip of about LIMIT_SECONDS seconds at MEDIA_LIMIT_MB: the yt-dlp
# page's <video> file, and cut without re-encoding into an HLS stream whose
# audio is a rendition of its own.
echo "[bench] making a clip of $((MEDIA_LIMIT_MB * LIMIT_SECONDS)) MB, its page and its HLS stream"
mkdir -p "$WORK/media/page" "$WORK/media/hls"
VIDEO_KBPS=$((MEDIA_LIMIT_MB * 8000 - 96))
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440" \
  -t "$LIMIT_SECONDS" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -b:v "${VIDEO_KBPS}k" \
  -minrate "${VIDEO_KBPS}k" -maxrate "${VIDEO_KBPS}k" -bufsize "${VIDEO_KBPS}k" -x264-params nal-hrd=cbr \
  -c:a aac -b:a 96k "$WORK/media/page/clip.mp4"
echo '<html><head><title>Limited clip</title></head><body><video src="clip.mp4"></video></body></html>' \
  > "$WORK/media/page/page.html"
ffmpeg -v error -nostdin -y -i "$WORK/media/page/clip.mp4" -map 0:v -map 0:a -c copy -f hls -hls_time 1 \
  -hls_playlist_type vod -hls_list_size 0 -master_pl_name master.m3u8 \
  -var_stream_map "v:0,agroup:aud,name:v a:0,agroup:aud,default:yes,name:a" \
  -hls_segment_filename "$WORK/media/hls/%v_%04d.ts" "$WORK/media/hls/%v.m3u8"

PORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$PORT; root $WORK/www; }
}
CONF
spawn NGINX "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
wait_http "http://127.0.0.1:$PORT/"
URL="http://127.0.0.1:$PORT/big.bin"
echo "[bench] nginx on 127.0.0.1:$PORT"
echo "[bench] $(machine_line)"

# The tools take turns in every round, so a change of machine load hits
# them alike; the best round of each counts.
declare -A RESULTS
for run in $(seq 1 "$RUNS"); do
  for tool in mivo curl aria2c; do
    rm -f "$WORK/out/"*
    case $tool in
      mivo) line=$(timed "$FETCH" "$URL" "$WORK/out/big.bin") ;;
      curl) line=$(timed curl -sS -o "$WORK/out/big.bin" "$URL") ;;
      aria2c) line=$(timed aria2c -q -x1 -s1 --file-allocation=none --allow-overwrite=true -d "$WORK/out" -o big.bin "$URL") ;;
    esac
    cmp -s "$WORK/out/big.bin" "$WORK/www/big.bin" || { echo "$tool: downloaded file differs" >&2; exit 1; }
    echo "[bench] round $run $tool: $line (seconds, peak RSS kB)"
    RESULTS[$tool]+="$line"$'\n'
  done
done
declare -A SECONDS_OF RSS_OF
for tool in mivo curl aria2c; do
  b=$(printf '%s' "${RESULTS[$tool]}" | sort -n | head -1)
  SECONDS_OF[$tool]=${b% *}
  RSS_OF[$tool]=$(printf '%s' "${RESULTS[$tool]}" | awk '{print $2}' | sort -n | tail -1)
done

# One limited download served by limit_serve.py: kind, root, limit in MB/s,
# then the driver's command; leaves the server's byte log in
# $WORK/<kind>.samples.
limited_run() {
  local kind=$1 root=$2
  shift 2
  serve LIMIT_PORT "$WORK/$kind.serve" python3 "$ROOT/bench/limit_serve.py" "$root" "$WORK/$kind.samples"
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  local line
  line=$("$@" "http://127.0.0.1:$LIMIT_PORT") || { echo "$kind: the limited download failed" >&2; exit 1; }
  sleep 0.2  # the last sample
  stop_server LIMIT_PORT
  echo "[bench] limited $kind: $line"
}
direct_limited() { "$FETCH" "$1/limited.bin" "$WORK/out/limited.bin" --limit-mb "$LIMIT_MB"; }
hls_limited() { "$HLS_FETCH" "$1/master.m3u8" "$WORK/out" clip --segments 8 --limit-mb "$MEDIA_LIMIT_MB"; }
ytdlp_limited() { "$YTDLP_FETCH" "$1/page.html" "$WORK/out" --limit-mb "$MEDIA_LIMIT_MB"; }
limited_run direct "$WORK/www" direct_limited
limited_run hls "$WORK/media/hls" hls_limited
limited_run ytdlp "$WORK/media/page" ytdlp_limited

python3 - "$SIZE_MB" "${SECONDS_OF[mivo]}" "${SECONDS_OF[curl]}" "${SECONDS_OF[aria2c]}" "${RSS_OF[mivo]}" \
  "${RSS_OF[curl]}" "${RSS_OF[aria2c]}" "$WORK" "$LIMIT_MB" "$MEDIA_LIMIT_MB" <<'PY'
import bisect, json, sys
size_mb, mivo, curl, aria, rss_m, rss_c, rss_a, work, limit_mb, media_limit_mb = sys.argv[1:]
mib = float(size_mb)
mivo, curl, aria = float(mivo), float(curl), float(aria)


def figures(kind, limit):
    """The transfer's average and its one-second windows after the first
    second, from the server's byte log, as ratios to the limit."""
    samples = [tuple(map(float, line.split())) for line in open(f"{work}/{kind}.samples")]
    times = [t for t, _ in samples]
    sent = [b for _, b in samples]
    total = sent[-1]
    # The transfer starts where more than a page or playlist has been read.
    first = next(i for i, b in enumerate(sent) if b > 0.01 * limit)
    start = times[max(first - 1, 0)]
    end = times[sent.index(total)]

    def at(t):  # bytes sent by time t, between two samples linearly
        i = bisect.bisect_left(times, t)
        if i == 0:
            return sent[0]
        if i >= len(times):
            return total
        t0, t1, b0, b1 = times[i - 1], times[i], sent[i - 1], sent[i]
        return b0 + (b1 - b0) * (t - t0) / (t1 - t0)

    windows = []
    t = start + 1.0
    while t + 1.0 <= end:
        windows.append((at(t + 1.0) - at(t)) / limit)
        t += 0.05
    return {
        "limit_bytes_per_second": int(limit), "bytes": int(total), "seconds": round(end - start, 3),
        "average_vs_limit": round(total / (end - start) / limit, 4),
        "min_window_after_first_second_vs_limit": round(min(windows), 4),
        "max_window_after_first_second_vs_limit": round(max(windows), 4),
    }


limits = {
    "direct": figures("direct", float(limit_mb) * 1e6),
    "hls": figures("hls", float(media_limit_mb) * 1e6),
    "ytdlp": figures("ytdlp", float(media_limit_mb) * 1e6),
}
print(json.dumps({
    "file_mib": mib,
    "mivo_mib_s": round(mib / mivo, 1), "curl_mib_s": round(mib / curl, 1), "aria2c_mib_s": round(mib / aria, 1),
    "mivo_vs_curl": round(curl / mivo, 3), "mivo_vs_aria2c": round(aria / mivo, 3),
    "peak_rss_kb": {"mivo": int(rss_m), "curl": int(rss_c), "aria2c": int(rss_a)},
    "limit": limits,
    # The goals. The limiter starts with a full one-second bucket, so only
    # the windows after the first second must stay within 10 %.
    "goals_met": {
        "throughput_at_least_0_9_of_curl": curl / mivo >= 0.9,
        "peak_rss_under_16_mb": int(rss_m) < 16 * 1024,
        **{f"{kind}_limit_average_within_5_percent": abs(f["average_vs_limit"] - 1) <= 0.05
           for kind, f in limits.items()},
        **{f"{kind}_limit_windows_after_first_second_within_10_percent":
           f["min_window_after_first_second_vs_limit"] >= 0.9 and f["max_window_after_first_second_vs_limit"] <= 1.1
           for kind, f in limits.items()},
    },
}))
PY
