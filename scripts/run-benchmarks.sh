#!/usr/bin/env bash
# One short pass of every benchmark. Benchmarks are named Group/Name; each group
# holds a Group/Baseline measured in the same run, and the ratios to it are printed.
# Each program makes its own seam root (under TMPDIR, or on /dev/shm),
# names it on stderr and removes it when it ends; the pass gives each a fresh
# TMPDIR and fails when a program fails, leaves its root or anything in
# TMPDIR behind, or creates one of the agent's host paths.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
HOST_PATHS=(/var/tmp/kav /vmfs /var/run/kavd.pid /opt/kav /usr/local/kav)
absent=()
for p in "${HOST_PATHS[@]}"; do [ -e "$p" ] || absent+=("$p"); done
shopt -s nullglob
status=0
for bin in "$BUILD_DIR"/bench/bench_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=$(basename "$bin")
  out=$(mktemp)
  err=$(mktemp)
  tmp=$(mktemp -d)
  if ! TMPDIR=$tmp "$bin" --benchmark_min_time=0.05 --benchmark_format=json >"$out" 2>"$err"; then
    echo "$name failed:"; sed 's/^/  /' "$err"; status=1
  else
    python3 - "$name" "$out" <<'PY'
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
  fi
  root=$(sed -n 's/^benchmark root: //p' "$err" | head -1)
  if [ -z "$root" ]; then
    echo "$name named no benchmark root"; status=1
  elif [ -e "$root" ]; then
    echo "$name left its root $root behind"; rm -rf "$root"; status=1
  fi
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "$name left files behind in its temporary folder:"; ls -A "$tmp" | sed 's/^/  /'; status=1
  fi
  rm -rf "$tmp" "$out" "$err"
  for p in "${absent[@]}"; do
    if [ -e "$p" ]; then echo "$name created the host path $p"; status=1; fi
  done
done
exit $status
