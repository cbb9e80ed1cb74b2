#!/usr/bin/env bash
# Sets up, builds and starts the Mivo application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --application -DMIVO_TEST_BUILD=OFF
if [ -x build/app/mivo ]; then
  exec build/app/mivo "$@"
fi
echo "[run] build finished; the desktop application (build/app/mivo) is not part of this tree yet"
