# The set-up every bench script shares: sourced, never run.
#
#   . "$(dirname "$0")/lib/common.sh"
#   bench_init NAME           ROOT, BUILD (BUILD_DIR, default build/), WORK
#                             (a fresh temporary folder); on exit every
#                             server started here stops and WORK goes
#   need_built DRIVER...      $BUILD/bench/DRIVER must exist
#   need_tools TOOL...        each on PATH (or an executable path)
#   serve VAR LOG COMMAND...  starts a server that prints "port N" first;
#                             VAR becomes N, VAR_PID its process
#   stop_server VAR           stops the server that serve VAR started
#   spawn VAR COMMAND...      any other background process, stopped on exit
#   free_port                 a free TCP port on 127.0.0.1
#   wait_http URL             until URL answers (at most 5 s)
#   make_hls_stream DIR SECONDS SIZE SEGMENT_SECONDS [--no-audio] [VIDEO-OPTION...]
#   now, elapsed START END, json_field JSON KEY, video_frames FILE
#   measured COMMAND...       runs COMMAND as one whole process, timed from
#                             outside, and prints "wall cpu user sys
#                             peak_rss_kb": seconds of wall time, of CPU
#                             (user + system, its children and theirs
#                             included: GNU time's), and the largest
#                             process of its tree; its standard output goes
#                             to $TIMED_OUT, else nowhere
#   timed COMMAND...          the same, printing "seconds peak_rss_kb"
#   machine_line              the load average, this script's cores and how
#                             idle they were over the last second
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
WORK=""
declare -A BENCH_PIDS=()

bench_cleanup() {
  local name pid
  for name in "${!BENCH_PIDS[@]}"; do
    pid=${BENCH_PIDS[$name]}
    { kill "$pid" && wait "$pid"; } 2>/dev/null || true
  done
  [ -n "$WORK" ] && rm -rf "$WORK"
  return 0
}

bench_init() { # name
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/mivo-$1-XXXXXX")
  trap bench_cleanup EXIT
  # A stopped run cleans up too: bash leaves by its EXIT trap only on exit.
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

need_built() {
  local driver
  for driver; do
    [ -x "$BUILD/bench/$driver" ] ||
      { echo "missing $BUILD/bench/$driver: cmake --build ${BUILD#"$ROOT"/} --target $driver" >&2; exit 1; }
  done
}

need_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
  done
}

spawn() { # var command...
  local var=$1
  shift
  "$@" &
  BENCH_PIDS[$var]=$!
  printf -v "${var}_PID" '%s' "$!"
}

# Not in a command substitution: a subshell would lose the process id, and
# the server would outlive the script.
serve() { # var log command...
  local var=$1 log=$2 port=""
  shift 2
  spawn "$var" "$@" > "$log"
  for _ in $(seq 1 200); do
    port=$(awk '/^port /{print $2; exit}' "$log" 2>/dev/null)
    [ -n "$port" ] && break
    kill -0 "${BENCH_PIDS[$var]}" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "server $* did not start" >&2; cat "$log" >&2; exit 1; }
  printf -v "$var" '%s' "$port"
}

stop_server() { # var
  local pid=${BENCH_PIDS[$1]:-}
  [ -n "$pid" ] || return 0
  { kill "$pid" && wait "$pid"; } 2>/dev/null || true
  unset "BENCH_PIDS[$1]"
  return 0
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() { # url
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "nothing answers at $1" >&2
  exit 1
}

# An ffmpeg-made VOD stream with a key frame at every segment start, so
# every segment is SEGMENT_SECONDS long: test picture, with a 440 Hz tone
# unless --no-audio comes first among the options.
make_hls_stream() { # dir seconds size segment-seconds [--no-audio] [video-options...]
  local dir=$1 seconds=$2 size=$3 segment=$4 audio_in=() audio_out=()
  shift 4
  if [ "${1:-}" = --no-audio ]; then
    shift
  else
    audio_in=(-f lavfi -i "sine=frequency=440:sample_rate=44100")
    audio_out=(-map 0:v -map 1:a -c:a aac -b:a "${HLS_AUDIO_RATE:-96k}")
  fi
  mkdir -p "$dir"
  ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=$size:rate=${HLS_FRAME_RATE:-25}" "${audio_in[@]}" \
    -t "$seconds" -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    -force_key_frames "expr:gte(t,n_forced*$segment)" "$@" "${audio_out[@]}" \
    -f hls -hls_time "$segment" -hls_playlist_type vod -hls_list_size 0 \
    -hls_segment_filename "$dir/seg_%05d.ts" "$dir/index.m3u8"
}

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
json_field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }

# The MD5 of every decoded frame of the first video stream, one a line.
video_frames() { ffmpeg -v error -nostdin -i "$1" -map 0:v:0 -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'; }

measured() { # command...
  local start end usage user sys rss
  usage=$(mktemp "$WORK/usage-XXXXXX")
  start=$(now)
  /usr/bin/time -f '%U %S %M' -o "$usage" "$@" > "${TIMED_OUT:-/dev/null}"
  end=$(now)
  read -r user sys rss <<< "$(tail -1 "$usage")"
  rm -f "$usage"
  python3 -c "import sys; u, s = float(sys.argv[3]), float(sys.argv[4])
print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f} {u + s:.2f} {u:.2f} {s:.2f} {sys.argv[5]}')" \
    "$start" "$end" "$user" "$sys" "$rss"
}

timed() { # command...
  local line wall cpu user sys rss
  line=$(measured "$@")
  read -r wall cpu user sys rss <<< "$line"
  echo "$wall $rss"
}

machine_line() {
  python3 - "$(taskset -pc $$ | awk -F': ' '{print $2}')" <<'PY'
import os, sys, time

def cores(spec):
    out = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out += range(int(a), int(b or a) + 1)
    return out

def ticks():
    stat = {}
    for line in open("/proc/stat"):
        name, *values = line.split()
        if name.startswith("cpu") and name != "cpu":
            values = list(map(int, values))
            stat[int(name[3:])] = (values[3] + values[4], sum(values[:8]))
    return stat

mine = cores(sys.argv[1])
first = ticks()
time.sleep(1)
last = ticks()
idle = " ".join(f"cpu{c} {100 * (last[c][0] - first[c][0]) / max(1, last[c][1] - first[c][1]):.0f}%"
                for c in mine)
load = " ".join(open("/proc/loadavg").read().split()[:3])
print(f"load average {load}; cores {sys.argv[1]}; idle over 1 s: {idle}")
PY
}
