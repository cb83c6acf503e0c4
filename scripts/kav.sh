#!/usr/bin/env bash
# Runs one kav command line by hand against a kept emulated controller:
#
#   bash scripts/kav.sh <kav arguments...>    e.g. bash scripts/kav.sh -version
#   bash scripts/kav.sh --stop-emulator       stops the emulator it left running
#
# The seam root is kept in build/kav-root (KAV_ROOT names another folder):
# the agent's logs (var/tmp/kav/), database and its records on the emulated
# controller (controller/records.json) stay there from one run to the next. The fake host
# tools come first on PATH, the host's crypto library is linked in, and the
# records are seeded as the demo seeds them on the first run (the controller's
# update task queue: a driver the agent installs, a firmware package for the
# controller not due before 2099). The controller
# emulator is started when none serves the root, and left running for the
# next runs; one left running on a root that was removed since (this run's
# root or any other the script started one on) is stopped first. kav and the emulator are built (test/demo configuration) when
# they are missing. Everything else of the environment is passed on, e.g.
# KAV_TIME_SCALE=0.1 to shorten the fixed waits.
set -euo pipefail
CALLER=$PWD
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${BUILD_DIR:-build}
case $BUILD in /*) ;; *) BUILD=$SRC/$BUILD ;; esac
KAV=$BUILD/bin/kav
EMULATOR=$BUILD/emulator/kelo-emulator
ROOT=${KAV_ROOT:-$BUILD/kav-root}
case $ROOT in /*) ;; *) ROOT=$CALLER/$ROOT ;; esac
. scripts/kavroot.sh

# The emulator started here is recorded outside its root as well (its pid,
# then the root), so that one whose root was removed while it ran is still
# found and stopped: by the next run before it starts another, or by
# --stop-emulator.
RECORD=$BUILD/kav-emulators/$(printf '%s' "$ROOT" | sha256sum | cut -c1-32)
# Runs on one root take turns (a lock beside its record, held until kav
# starts): two at once would each seed the root and start an emulator.
mkdir -p "${RECORD%/*}"
exec 9>>"$RECORD.lock"
flock 9
# Records of emulators that have ended since are dropped; one that another
# run drops while this one reads it is passed over. An emulator left running
# on another root that was removed since is stopped too, unless a run holds
# that root (its lock is tried, not waited for).
for record in "$BUILD"/kav-emulators/*; do
  [ -f "$record" ] && [[ ${record##*/} != *.* ]] || continue
  { read -r rpid && read -r rroot; } 2>/dev/null <"$record" || continue
  if ! kav_emulator_serves "$rpid" "$rroot"; then
    rm -f "$record"
    continue
  fi
  [ "$record" != "$RECORD" ] || continue
  (
    flock -n 8 || exit 0
    pid=$(kav_emulator_orphan "$record" "$rroot") || exit 0
    kav_emulator_stop "$pid" "$rroot" || exit 0
    rm -f "$record"
    echo "kav.sh: controller emulator (pid $pid) of the removed root $rroot stopped" >&2
  ) 8>>"$record.lock"
done
if pid=$(kav_emulator_orphan "$RECORD" "$ROOT"); then
  kav_emulator_stop "$pid" "$ROOT"
  echo "kav.sh: controller emulator (pid $pid) of the removed root $ROOT stopped" >&2
  rm -f "$RECORD"
  [ "${1:-}" != "--stop-emulator" ] || exit 0
fi

if [ "${1:-}" = "--stop-emulator" ]; then
  if pid=$(kav_emulator_pid "$ROOT"); then
    kav_emulator_stop "$pid" "$ROOT"
    rm -f "$RECORD"
    echo "kav.sh: controller emulator (pid $pid) stopped"
  else
    echo "kav.sh: no controller emulator runs on $ROOT"
  fi
  exit 0
fi

if [ ! -x "$KAV" ] || [ ! -x "$EMULATOR" ]; then
  BUILD_DIR=$BUILD bash scripts/build.sh >&2
fi
kav_root_prepare "$ROOT"
kav_root_env "$ROOT"
if ! kav_emulator_pid "$ROOT" >/dev/null; then
  # A controller in Production mode that serves the agent's anonymous channel,
  # holding the queue items, their repository entries and archives that the
  # seeded queue record names.
  if [ ! -f "$ROOT/controller/state.json" ]; then
    cat >"$ROOT/controller/state.json.$$" <<EOF
{"security": {"allowAnonymous": true},
 $(kav_queue_repository "$ROOT"),
 "redfish": {$(kav_queue_resources)}}
EOF
    mv -f "$ROOT/controller/state.json.$$" "$ROOT/controller/state.json"
  fi
  kav_emulator_start "$ROOT" "$EMULATOR" --state "$ROOT/controller/state.json"
  # Written whole, for the other runs that read the records.
  printf '%s\n%s\n' "$EMU_PID" "$ROOT" >"$RECORD.$$" && mv -f "$RECORD.$$" "$RECORD"
  echo "kav.sh: controller emulator started on $ROOT (pid $EMU_PID); stop it with: ${KAV_ROOT:+KAV_ROOT=$(printf %q "$ROOT") }bash $(printf %q "$0") --stop-emulator" >&2
fi
# kav runs without the lock: its own runs meet as they do on a server.
exec 9>&-
# A relative path among the arguments is the caller's.
cd "$CALLER"
exec "$KAV" "$@"
