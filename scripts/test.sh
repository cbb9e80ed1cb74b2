#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   1. the optimised build in build/: the application with its shell's unit
#      tests and every integration, interface and end-to-end test;
#   2. the unit tests of the engine and the command layer (and the fuzz
#      corpora's replays) under AddressSanitizer + UndefinedBehaviorSanitizer
#      in build-asan/. They are built there only, with clang where it is
#      installed (it compiles them in less than half of GCC's time), and at
#      the lowest priority while the tests of step 1 run, so that the build
#      takes only the processor time those tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
# As on a plain Debian 12 machine, which sets none of these: a test that
# passes only with them would fail for a user.
unset PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE LANG
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh -DMIVO_TEST_BUILD=ON -DMIVO_ENGINE_UNIT_TESTS=OFF

sanitizer_compiler=()
if command -v clang++-16 >/dev/null 2>&1; then
  sanitizer_compiler=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIVO_SANITIZE=ON "${sanitizer_compiler[@]}" \
  -DMIVO_BUILD_APP=OFF -DMIVO_BUILD_UI=OFF -DMIVO_BUILD_BENCH=OFF >/dev/null
# A session of its own, so that a failure of step 1 stops the whole build.
setsid nice -n 19 cmake --build build-asan --target mivo_unit_tests > build-asan/build.log 2>&1 &
sanitizer_build=$!
trap 'kill -- -"$sanitizer_build" 2>/dev/null || true' EXIT

ctest --test-dir build --output-on-failure -j"$jobs"

if ! wait "$sanitizer_build"; then
  cat build-asan/build.log
  exit 1
fi
trap - EXIT
tail -n 1 build-asan/build.log
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"
