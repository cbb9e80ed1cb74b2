#!/usr/bin/env bash
# Single-file download speed: mivo-direct-fetch against curl and aria2c
# (one connection each) on the same 1 GiB file served by nginx on
# 127.0.0.1, in RUNS rounds (best time and highest peak RSS counted), then
# the speed limit: mivo-direct-fetch with
# --limit-mb LIMIT_MB on a file of LIMIT_SECONDS seconds at that rate.
# The last line is one JSON object: the rates and their ratios, the peak
# RSS of each tool, the limited run's average and its busiest one-second
# window (over the whole run, and after the first second, when the
# limiter's initial full bucket is spent), and whether each goal is met.
#
#   bash bench/direct_compare.sh            # uses build/bench/mivo-direct-fetch
#   BUILD_DIR=build-x RUNS=3 bash bench/direct_compare.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
FETCH=$BUILD/bench/mivo-direct-fetch
RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-1024}
LIMIT_MB=${LIMIT_MB:-20}
LIMIT_SECONDS=${LIMIT_SECONDS:-30}

[ -x "$FETCH" ] || { echo "missing $FETCH: build the project first" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$NGINX" curl aria2c python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mivo-direct-bench-XXXXXX")
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www" "$WORK/nginx" "$WORK/out"
echo "[bench] writing a ${SIZE_MB} MiB file and a $((LIMIT_MB * LIMIT_SECONDS)) MB one"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom > "$WORK/www/big.bin"
head -c "$((LIMIT_MB * LIMIT_SECONDS * 1000000))" /dev/urandom > "$WORK/www/limited.bin"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.05
done
URL="http://127.0.0.1:$PORT/big.bin"
echo "[bench] nginx on 127.0.0.1:$PORT"

# Runs a command under GNU time; prints "seconds peak_rss_kb".
timed() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$WORK/rss" "$@" > /dev/null
  end=$(date +%s.%N)
  python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}', open(sys.argv[3]).read().split()[-1])" \
    "$start" "$end" "$WORK/rss"
}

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

rm -f "$WORK/out/"*
LIMITED=$("$FETCH" "http://127.0.0.1:$PORT/limited.bin" "$WORK/out/limited.bin" --limit-mb "$LIMIT_MB")
echo "[bench] limited: $LIMITED"

python3 - "$SIZE_MB" "${SECONDS_OF[mivo]}" "${SECONDS_OF[curl]}" "${SECONDS_OF[aria2c]}" "${RSS_OF[mivo]}" \
  "${RSS_OF[curl]}" "${RSS_OF[aria2c]}" "$LIMITED" <<'PY'
import json, sys
size_mb, mivo, curl, aria, rss_m, rss_c, rss_a, limited = sys.argv[1:]
mib = float(size_mb)
mivo, curl, aria = float(mivo), float(curl), float(aria)
lim = json.loads(limited)
rate = lim["bytes"] / lim["seconds"]
limit = lim["limit_bytes_per_second"]
print(json.dumps({
    "file_mib": mib,
    "mivo_mib_s": round(mib / mivo, 1), "curl_mib_s": round(mib / curl, 1), "aria2c_mib_s": round(mib / aria, 1),
    "mivo_vs_curl": round(curl / mivo, 3), "mivo_vs_aria2c": round(aria / mivo, 3),
    "peak_rss_kb": {"mivo": int(rss_m), "curl": int(rss_c), "aria2c": int(rss_a)},
    "limit_average_vs_limit": round(rate / limit, 4),
    "limit_max_window_vs_limit": round(lim["max_window_bytes"] / limit, 4),
    "limit_max_window_after_first_second_vs_limit": round(lim["max_window_bytes_after_first"] / limit, 4),
    # The goals. The limiter starts with a full one-second bucket, so only
    # the windows after the first second must stay within +10 %.
    "goals_met": {
        "throughput_at_least_0_9_of_curl": curl / mivo >= 0.9,
        "peak_rss_under_16_mb": int(rss_m) < 16 * 1024,
        "limit_average_within_5_percent": abs(rate / limit - 1) <= 0.05,
        "limit_windows_after_first_second_within_10_percent": lim["max_window_bytes_after_first"] / limit <= 1.10,
    },
}))
PY
