#!/usr/bin/env bash
# The whole test run: dependencies, a release build with the seam compiled out,
# the clang fuzz build, the test build, one short benchmark pass, every test
# (from a short and from a long TMPDIR), then every test again under
# ASan+UBSan and under TSan (clang builds).
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS caps the parallel build and test jobs (default: every core).
export JOBS=${JOBS:-$(nproc)}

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
(cd build && ctest -j "$JOBS" --output-on-failure --timeout 600)

# Many hosts give each user a TMPDIR far longer than /tmp: the suite runs
# once more under one of 90 characters or more (a Unix socket's address and
# the log's fixed cut are shorter than the paths a test then makes).
echo "== tests with a long TMPDIR"
long_parent=$(mktemp -d)
long_tmp=$long_parent/a-temporary-folder-with-a-long-name
while [ ${#long_tmp} -lt 96 ]; do long_tmp=$long_tmp-x; done
mkdir "$long_tmp"
long_status=0
(cd build && TMPDIR=$long_tmp ctest -j "$JOBS" --output-on-failure --timeout 600) || long_status=1
rm -rf "$long_parent"
[ "$long_status" = 0 ]

# Every program a test starts (kav, the emulator, the replays) is instrumented
# too; each process writes its reports to its own file under the report folder,
# and any report fails the run, also one from a child whose exit no test checks.
run_sanitized() {
  local kind=$1 dir=build-$1
  echo "== tests under $kind sanitizer"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAV_TEST_SEAMS=ON -DKAV_WERROR=ON -DKAV_BUILD_TESTS=ON -DKAV_BUILD_BENCH=OFF \
    -DKAV_SANITIZE="$kind" >/dev/null || return 1
  cmake --build "$dir" -j "$JOBS" || return 1
  local reports supp
  reports=$(mktemp -d)
  supp=$PWD/scripts/tsan-suppressions.txt
  local status=0
  (cd "$dir" && \
    ASAN_OPTIONS="detect_leaks=1:log_path=$reports/report" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report" \
    TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/report:suppressions=$supp" \
    ctest -j "$JOBS" --output-on-failure --timeout 900) || status=1
  if compgen -G "$reports/report*" >/dev/null; then
    echo "$kind sanitizer reports:"
    for f in "$reports"/report*; do echo "--- $f"; head -n 60 "$f"; done
    status=1
  fi
  rm -rf "$reports"
  return $status
}
failed=0
run_sanitized address || failed=1
run_sanitized thread || failed=1
exit $failed
