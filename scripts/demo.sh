#!/usr/bin/env bash
# Runs the agent's main job against the emulated controller on a temporary
# seam root: builds the test/demo configuration, starts kelo-emulator, runs
# kav as a service for one tick (a queued update pending: the tick's
# deployment decision) and stops it the way the service manager does
# (SIGUSR1), runs two command-line commands (version, and deploy through the
# on-demand road), stops the emulator and shows where the logs are. Installs the Debian packages it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

bash scripts/install-deps.sh
bash scripts/build.sh

BUILD=${BUILD_DIR:-build}
KAV=$SRC/$BUILD/bin/kav
EMULATOR=$SRC/$BUILD/emulator/kelo-emulator

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kav-demo-XXXXXX")
export KAV_SYSROOT=$ROOT
# Fixed waits at 1/10: the 5 s pause after a tick takes half a second (the
# channel's first exchange with a freshly started emulator needs that much).
export KAV_TIME_SCALE=${KAV_TIME_SCALE:-0.1}
export PATH=$SRC/tests/fakes/bin:$PATH
export KAV_FAKE_DIR=$ROOT/fake
export KAV_RECORDS_FILE=$ROOT/controller/records.json
unset QUELVAX
mkdir -p "$ROOT/var/run" "$KAV_FAKE_DIR" "$ROOT/controller"

# The agent lists the crypto library's folders under the seam root and then
# opens the library by name: links to the host's files are enough.
multiarch=$(gcc -print-multiarch 2>/dev/null || true)
for dir in /usr/lib64 /lib64 ${multiarch:+/usr/lib/$multiarch /lib/$multiarch}; do
  for lib in "$dir"/libcrypto.so "$dir"/libcrypto.so.*; do
    [ -f "$lib" ] || continue
    mkdir -p "$ROOT$dir"
    ln -sf "$lib" "$ROOT$dir/"
  done
done

# The agent's records as the controller holds them.
cat >"$KAV_RECORDS_FILE" <<'EOF'
{
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "autodeploy",
              "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None", "IsSelfUpdate": false},
  "settings": {"RequestStatus": "Staged", "MessageID": "", "EnableKeloQueuedUpdates": true, "UriBaseline": "None"},
  "updatetaskqueue": {"Members@odata.count": 1, "Members": [{"Id": "1", "State": "Pending"}]}
}
EOF

EMU_PID=""
KAV_PID=""
cleanup() {
  [ -n "$KAV_PID" ] && kill "$KAV_PID" 2>/dev/null || true
  [ -n "$EMU_PID" ] && kill -TERM "$EMU_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

wait_for() { # condition, seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    eval "$1" && return 0
    sleep 0.05
  done
  return 1
}

echo "== seam root: $ROOT"
echo "== starting the controller emulator"
"$EMULATOR" --root "$ROOT" --nodes 4 --log "$ROOT/emulator.log" --ready-file "$ROOT/emulator.ready" \
  >"$ROOT/emulator.out" 2>&1 &
EMU_PID=$!
wait_for '[ -s "$ROOT/emulator.ready" ]' 10 || { echo "emulator did not start"; cat "$ROOT/emulator.out"; exit 1; }
echo "   emulator running (pid $EMU_PID)"

echo "== kav /svc: the service for one tick"
"$KAV" /svc &
KAV_PID=$!
LOG=$ROOT/var/tmp/kav/kavservice_1.log
wait_for '[ -f "$ROOT/var/run/kavd.pid" ] && grep -q "Performing deployment" "$LOG" 2>/dev/null' 10 \
  || { echo "the service did not complete its first tick"; exit 1; }
echo "   pid file: $(cat "$ROOT/var/run/kavd.pid"), ServiceState while running:" \
  "$(grep -o '"ServiceState" : "[A-Za-z]*"' "$KAV_RECORDS_FILE")"
kill -USR1 "$KAV_PID"
status=0
wait "$KAV_PID" || status=$?
KAV_PID=""
echo "   service exit status $status, pid file $( [ -f "$ROOT/var/run/kavd.pid" ] && echo present || echo removed )," \
  "ServiceState after the stop: $(grep -o '"ServiceState" : "[A-Za-z]*"' "$KAV_RECORDS_FILE")"

echo "== kav -version: a command-line run"
status=0
"$KAV" -version || status=$?
echo "   exit status $status"

echo "== kav -deploy: the on-demand road with the stored credentials, a queue item pending"
status=0
"$KAV" -deploy || status=$?
echo "   exit status $status"
grep -h -o -e 'Mode of update is detected as [0-9]*\.' -e 'Object creation successfull, executing the command [0-9]*' \
  "$ROOT"/var/tmp/kav/kav_*.log | sed 's/^/   | /' 

echo "== stopping the emulator"
kill -TERM "$EMU_PID"
wait "$EMU_PID" || true
EMU_PID=""

echo "== logs"
ls -1 "$ROOT"/var/tmp/kav/*.log | sed 's/^/   /'
echo "   records (the controller's copy): $KAV_RECORDS_FILE"
echo "   emulator packet log:             $ROOT/emulator.log"
echo "   service log, first tick:"
grep -v '^\*' "$LOG" | grep -v '^$' | sed 's/^/   | /' | tail -20
