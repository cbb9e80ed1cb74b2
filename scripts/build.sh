#!/usr/bin/env bash
# Configures and builds Mivo into build/ (optimised, with debug info): every
# target, or with --application only what the application needs to run from
# the build folder (no test, benchmark or fuzz program).
#   build.sh [--application] [CMAKE_CONFIGURE_ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
if [ "${1:-}" = "--application" ]; then
  targets=(--target mivo_application)
  shift
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build "${targets[@]}"
