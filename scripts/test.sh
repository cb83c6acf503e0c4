#!/usr/bin/env bash
# The whole test run: dependencies, a release build with the seam compiled out,
# the clang fuzz build, the test build, one short benchmark pass, then every test.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

bash scripts/install-deps.sh

echo "== release build (seams compiled out)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAV_TEST_SEAMS=OFF -DKAV_WERROR=ON -DKAV_BUILD_TESTS=OFF -DKAV_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$JOBS"

echo "== fuzz build (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAV_TEST_SEAMS=ON -DKAV_WERROR=ON -DKAV_BUILD_TESTS=ON -DKAV_BUILD_FUZZ=ON -DKAV_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS" --target kav_fuzzers
bash scripts/run-fuzzers.sh build-fuzz

echo "== test build"
bash scripts/build.sh

echo "== benchmarks (one short pass)"
bash scripts/run-benchmarks.sh build

echo "== tests"
cd build
ctest -j "$JOBS" --output-on-failure --timeout 600
