#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz/ and runs each for SECONDS
# (default 60), one after the other:
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs that reach new code are kept in build-fuzz/corpus/<target>/;
# a finding stops that target and leaves its input in
# build-fuzz/findings/<target>/. Copy a fixed finding into
# fuzz/corpus/<target>/ as a regression seed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
bash scripts/setup.sh

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_FUZZ=ON \
  -DMIVO_BUILD_APP=OFF -DMIVO_BUILD_UI=OFF -DMIVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target mivo_fuzzers -j"$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do
    name=$(basename "$dir")
    [ -x "build-fuzz/fuzz/fuzz_$name" ] && targets+=("$name")
  done
fi

status=0
for name in "${targets[@]}"; do
  work="build-fuzz/corpus/$name"
  findings="build-fuzz/findings/$name"
  mkdir -p "$work" "$findings"
  echo "[fuzz] $name for ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$name"; then
    echo "[fuzz] $name: no finding in ${seconds}s"
  else
    echo "[fuzz] $name: FINDING, see $findings/"
    status=1
  fi
done
exit $status
