#!/usr/bin/env bash
# One short pass of every benchmark. Benchmarks are named Group/Name; each group
# holds a Group/Baseline measured in the same run, and the ratios to it are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shopt -s nullglob
for bin in "$BUILD_DIR"/bench/bench_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  out=$(mktemp)
  "$bin" --benchmark_min_time=0.05 --benchmark_format=json >"$out" 2>/dev/null
  python3 - "$(basename "$bin")" "$out" <<'PY'
import json, sys
name, path = sys.argv[1], sys.argv[2]
data = json.load(open(path))
rows = [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
base = {}
for b in rows:
    g, _, n = b["name"].partition("/")
    if n.split("/")[0] == "Baseline":
        base[g] = b["real_time"]
for b in rows:
    g, _, n = b["name"].partition("/")
    if n.split("/")[0] == "Baseline":
        continue
    ratio = b["real_time"] / base[g] if base.get(g) else float("nan")
    print(f"{name}: {b['name']}: {b['real_time']:.1f} {b['time_unit']}  ratio to baseline {ratio:.2f}x")
PY
  rm -f "$out"
done
