#!/usr/bin/env bash
# Configures and builds the test/demo configuration (seams on) into build/
# (BUILD_DIR names another). JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAV_TEST_SEAMS=ON -DKAV_WERROR=ON -DKAV_BUILD_TESTS=ON -DKAV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
