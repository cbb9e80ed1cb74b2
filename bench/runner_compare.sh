#!/usr/bin/env bash
# The download task runner and the event forwarder under load: 50 HLS
# tasks added at once through add_url_task (concurrency 10) into a host
# that records what the forwarder emits, against mivo-hls-fetch run on the
# same 50 streams ten at a time, both served from 127.0.0.1 with 20 ms of
# delay before every answer. Rounds interleave the two. Prints the events
# per task per second (goal: at most 1000 / progressUpdateMs Progress
# events, plus the lifecycle events), the lag from an event's creation to
# its emission (goal: p99 under 20 ms) and the whole time against the peer
# (goal: the queue and the forwarder cost under 5 %).
#
#   bash bench/runner_compare.sh            # uses build/bench/*
#   BUILD_DIR=build-x TASKS=50 ROUNDS=2 bash bench/runner_compare.sh
. "$(dirname "$0")/lib/common.sh"
TASKS=${TASKS:-50}
ROUNDS=${ROUNDS:-2}
DELAY_MS=${DELAY_MS:-20}
SECONDS_PER_STREAM=${SECONDS_PER_STREAM:-20}

need_built mivo-runner-bench mivo-hls-fetch mivo-bench-serve
need_tools ffmpeg ffprobe python3
RUNNER=$BUILD/bench/mivo-runner-bench
FETCH=$BUILD/bench/mivo-hls-fetch
bench_init runner-bench

# Both sides use the real ffmpeg and ffprobe as the managed tools.
export MIVO_APP_DATA_DIR=$WORK/appdata
mkdir -p "$MIVO_APP_DATA_DIR/app.corvalent.mivo/bin"
ln -s "$(command -v ffmpeg)" "$MIVO_APP_DATA_DIR/app.corvalent.mivo/bin/ffmpeg"
ln -s "$(command -v ffprobe)" "$MIVO_APP_DATA_DIR/app.corvalent.mivo/bin/ffprobe"

echo "[bench] making one stream of $SECONDS_PER_STREAM one-second segments, served under $TASKS names"
make_hls_stream "$WORK/www/s0" "$SECONDS_PER_STREAM" 640x360 1
for i in $(seq 1 $((TASKS - 1))); do ln -s "$WORK/www/s0" "$WORK/www/s$i"; done

serve PORT "$WORK/serve.out" "$BUILD/bench/mivo-bench-serve" "$WORK/www" --delay-ms "$DELAY_MS"
for i in $(seq 0 $((TASKS - 1))); do echo "http://127.0.0.1:$PORT/s$i/index.m3u8"; done > "$WORK/urls.txt"

run_runner() { # round
  local dir=$WORK/runner-$1
  mkdir -p "$dir"
  "$RUNNER" "$WORK/urls.txt" "$dir" --concurrency 10 2>/dev/null > "$WORK/runner-$1.json"
  rm -rf "$dir"
}
run_peer() { # round
  local dir=$WORK/peer-$1 start end
  mkdir -p "$dir"
  start=$(now)
  awk '{print NR-1, $0}' "$WORK/urls.txt" |
    xargs -P 10 -n 2 sh -c '"$0" "$3" "$1" "d$2" > /dev/null 2>&1' "$FETCH" "$dir" \
    || { echo "mivo-hls-fetch failed" >&2; exit 1; }
  end=$(now)
  [ "$(ls "$dir" | grep -c '\.mp4$')" -eq "$TASKS" ] || { echo "mivo-hls-fetch made $(ls "$dir" | wc -l) files" >&2; exit 1; }
  python3 -c "print($end - $start)" > "$WORK/peer-$1.txt"
  rm -rf "$dir"
}

# Other work on the machine shows in every figure, the lag above all.
echo "[bench] before the rounds: $(machine_line)"
for round in $(seq 1 "$ROUNDS"); do
  echo "[bench] round $round: runner"
  run_runner "$round"
  echo "[bench] round $round: mivo-hls-fetch x $TASKS, 10 at a time"
  run_peer "$round"
done

python3 - "$WORK" "$ROUNDS" <<'PY'
import json, sys
work, rounds = sys.argv[1], int(sys.argv[2])
runs = [json.load(open(f"{work}/runner-{r}.json")) for r in range(1, rounds + 1)]
peers = [float(open(f"{work}/peer-{r}.txt").read()) for r in range(1, rounds + 1)]
for r, (run, peer) in enumerate(zip(runs, peers), 1):
    goal = 1000 / run["progress_update_ms"]
    print(f"round {r}: {run['completed']}/{run['tasks']} completed, {run['failed']} failed")
    print(f"  runner {run['seconds']:.2f} s, mivo-hls-fetch {peer:.2f} s: ratio {run['seconds'] / peer:.3f} (goal under 1.05)")
    print(f"  Progress events per task per second: mean {run['progress_per_task_second']['mean']:.2f}, "
          f"max {run['progress_per_task_second']['max']:.2f} (goal at most {goal:.2f}); "
          f"lifecycle events per task {run['lifecycle_per_task']:.1f}")
    print(f"  lag from creation to emission: p50 {run['lag_ms']['p50']:.2f} ms, p99 {run['lag_ms']['p99']:.2f} ms, "
          f"max {run['lag_ms']['max']:.2f} ms (goal p99 under 20 ms)")
print("load average after the rounds: " + " ".join(open("/proc/loadavg").read().split()[:3]))
best_runner = min(r["seconds"] for r in runs)
best_peer = min(peers)
print(f"best of {rounds}: runner / mivo-hls-fetch = {best_runner / best_peer:.3f}")
PY
