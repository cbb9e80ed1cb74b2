#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   1. the optimised build in build/ and all of its tests (unit, integration, end-to-end);
#   2. the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
# As on a plain Debian 12 machine, which sets none of these: a test that
# passes only with them would fail for a user.
unset PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE LANG
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh -DMIVO_TEST_BUILD=ON
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIVO_SANITIZE=ON \
  -DMIVO_BUILD_APP=OFF -DMIVO_BUILD_UI=OFF -DMIVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan --target mivo_unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"
