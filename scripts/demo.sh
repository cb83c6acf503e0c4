#!/usr/bin/env bash
# The agent's main job against the emulated controller, on a temporary seam
# root (${TMPDIR:-/tmp}/kav-demo-XXXXXX, printed first and last and kept so
# that the logs can be read). Installs the Debian packages it needs and builds
# the test/demo configuration first. Fixed waits run at KAV_TIME_SCALE=0.1.
# After each run it shows that run's chosen INFO lines and every WARN and
# ERROR line it logged, each marked expected or NOT EXPECTED.
#
# In order:
#  1. The controller in High Security mode (its Redfish service and channel
#     want a login): kav -set kelousername=... kelopassword=... stores the
#     pair (the key file kav_aes and the credentials row) once the controller
#     answers with it.
#  2. The controller-queued road (update mode 83: the queue's count and its
#     expanded items, seeded by scripts/kavroot.sh): kav /svc runs one tick
#     (it logs in with the stored pair; the manager's server settings are
#     idle, so the requestor stays the host's administrator and the Settings
#     get the schedule), takes queue item 1 over ("InProgress", marker
#     "!KAV!"), downloads its archive from the controller's repository,
#     installs its bundle through the fake esxcli and PATCHes it
#     "Complete"/"Success"; item 3 (firmware for the controller) is not due
#     before 2099, so the walk stops and writes "KeloQueuedUpdateCompleted".
#     A kav -status started beside the service's start reads every field
#     (the two share the controller's four channel nodes). The service is
#     stopped with SIGTERM as a service manager does (pid file removed,
#     "ServiceState" "Stopped"). kav -version is one command-line run. The
#     emulator then queues item 2; kav -deploy simulate is refused and
#     touches nothing, kav -deploy installs it the same way; kav -status
#     prints the inventory of the controller's queue.
#  3. The service's queued walk across a server reset, on a root and a
#     controller of its own (<root>/reset-walk): a driver and a server reset
#     queued, the reboot action "Always"; tick 1 installs the driver and asks
#     for one reset, tick 2 (before the boot) asks for none, tick 3 (after a
#     fake boot) completes the reset item and closes the walk
#     ("KeloQueuedUpdateCompleted", the reboot options back to "IfNeeded"),
#     tick 4 has nothing to do.
#  4. Settings: kav -set pollingintervalinminutes=30 savelogs=true (the
#     settings backup backup_cfg.dat refreshed), kav -exportconfig <root>/s.dat
#     (mode 0600; a baseline URI's credentials never reach it; the named path
#     is taken as given, the seam maps only the agent's own host paths), and
#     kav -importconfig of that file: refused while a staged baseline of the
#     agent's own road waits, run once the request is dropped.
#  5. kav -start and kav -stop on the program laid at <root>/opt/kav/bin/kav
#     with the init script and unit file (service/ of the build), as an
#     installation lays them.
#  6. The legacy road, one chain with nothing laid or reseeded in between:
#     the controller answers the queue's expanded read with no JSON record
#     (update mode 1, so the command line takes the agent's own stage and
#     deploy), its virtual DVD carries a baseline image (kav-make-bundle-image
#     from tests/support/: the fake update manager signed with the test key,
#     one component). kav -stage inserts and mounts the image, copies and
#     proves the update manager's files, runs its stage run, stores the
#     inventory, dismounts and ejects ("Staged 1 components to
#     [/var/tmp/kav/stagingdirectory]"; the URI only masked). kav -deploy
#     noautoverify installs what was staged (the fake update manager reports
#     the component installed, reboot required), merges its install details into the
#     system inventory, stores the boot time, ends "InstalledPendingReboot"
#     and writes <root>/var/tmp/kav/logs/kav_deploy_results.txt.
#     kav -activate force writes "Activating" and asks for the reboot with
#     "esxcli system shutdown reboot -d 60 -r ..." (the record's delay; the
#     fake esxcli records it and never reboots). The fake esxcli then
#     reports a boot 30 s ago: kav -verify detects the reboot, proves the
#     staged update manager before it runs it, writes "Activated" and prints
#     "Verification successful"; kav -clearstaging empties the folder.
#  7. kav -set mode=autodeploy (the mode change itself installs the init
#     script and starts the service), kav -register (which then finds both
#     done: "Service already registered") and kav -deregister (stopped,
#     script and provider entry removed).
#  8. The recovery marker an installation leaves (<root>/usr/local/kav/
#     kav_recovery.dat): the next kav runs the install initialisation first;
#     with the marker and an installer's settings backup, kav -deployfinish
#     registers the agent as a provider anew and imports the backup.
#  9. The offline configuration on a controller in Production mode: the
#     configuration programs in its BLOB store in chunks, signatures and key
#     (real gpg) on an inserted floppy image: QUELVAX=1 kav -configure stage,
#     QUELVAX=1 kav -configure options=BIOS,LOCALSTORAGE (joined, checked with
#     gpg, run with the fake python), kav -status serversettings.
# 10. kav -isselfupdate (prints "no", exit 1), kav -importkeys dir=... (into
#     the rpm database of a home under the root), kav -clearkelocreds, and a
#     check that every controller session was logged out again.
# 11. kav -status against a controller without the agent's namespace: the
#     first read answers 404 and the agent registers itself (provider POST,
#     the initial records, registries and schemas gzipped; its requests from
#     the controller's Redfish log).
# 12. A "Staging" that an ended run left on the controller: kav /svc closes
#     it when it starts (StageFailed).
# 13. With the emulator stopped, QUELVAX=1 kav -deploy offlinehighsecurity
#     copies the components that the install set on the fake USB mount names
#     into the staging directory (exit status 0: every listed component was
#     there to deploy).
# 14. dak_drop_table_x64 on a scratch copy of the agent's database.
# The logs: <root>/var/tmp/kav/*.log, the records as the emulator holds them
# (<root>/controller/records.json), its packet log and Redfish request log;
# those of step 3 under <root>/reset-walk/.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

bash scripts/install-deps.sh
bash scripts/build.sh

BUILD=${BUILD_DIR:-build}
KAV=$SRC/$BUILD/bin/kav
EMULATOR=$SRC/$BUILD/emulator/kelo-emulator
. scripts/kavroot.sh

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kav-demo-XXXXXX")
QUEUE=$KAV_QUEUE
# The agent's records with the controller's update task queue (kavroot.sh):
# a driver the agent installs itself (item 1) and a firmware package the
# controller applies after a reboot, not before 2099 (item 3). Item 2, a
# second driver, joins the queue once item 1's outcome is written (see
# "changes" below).
kav_root_prepare "$ROOT"
kav_root_env "$ROOT"
# Fixed waits at 1/10: the 5 s pause after a tick takes half a second (the
# channel's first exchange with a freshly started emulator needs that much).
export KAV_TIME_SCALE=${KAV_TIME_SCALE:-0.1}
unset QUELVAX
LOGS=$ROOT/var/tmp/kav
# The agent's records as the emulated controller holds them.
RECORDS=$ROOT/controller/records.json

EMU_PID=""
KAV_PID=""
# The service that "kav -start" started detached, while it runs.
started_service() {
  local pid
  pid=$(cat "$ROOT/var/run/kavd.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\000' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "^$ROOT/opt/kav/bin/kav /svc" \
    && echo "$pid"
}
cleanup() {
  [ -n "$KAV_PID" ] && kill "$KAV_PID" 2>/dev/null || true
  local svc
  svc=$(started_service) && kill -KILL "$svc" 2>/dev/null || true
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

# What each log file held before a run, so that a run's own lines can be
# shown: those written after the mark.
declare -A LOG_MARK
mark_logs() {
  local f
  LOG_MARK=()
  for f in "$LOGS"/*.log; do
    if [ -f "$f" ]; then LOG_MARK[$f]=$(stat -c %s "$f"); fi
  done
}
# The lines written since the mark: the INFO lines that match the pattern $1
# (without type, time and place), and every WARN and ERROR line, each marked
# "expected" when it matches the pattern $2 (what this run is meant to
# report), "NOT EXPECTED" otherwise; the warning every run of this build
# writes (it carries the test trust data) is announced once, not repeated.
# The files the lines are in come first. A message the logger wrapped onto
# further lines is joined again.
EXPECTED_ALWAYS="This build carries the project's test trust data"
UNEXPECTED=0
show_run_lines() { # INFO pattern, expected WARN/ERROR pattern (extended regular expressions)
  local f files="" line type msg expected=${2:-}
  for f in "$LOGS"/*.log; do
    [ -f "$f" ] || continue
    if [ "$(stat -c %s "$f")" -gt "${LOG_MARK[$f]:-0}" ]; then files+=" $(basename "$f")"; fi
  done
  echo "   this run's log lines (in$files):"
  while IFS= read -r line; do
    type=${line%%]*}
    type=${type#[}
    msg=${line#\[*\] :: * :: \[*\] :: }
    if [ "$type" = WARN ] && [[ $msg == "$EXPECTED_ALWAYS"* ]]; then
      continue
    elif [ "$type" = WARN ] || [ "$type" = ERROR ]; then
      if [ -n "$expected" ] && [[ $msg =~ $expected ]]; then
        echo "   | $type (expected) $msg"
      else
        echo "   | $type (NOT EXPECTED) $msg"
        UNEXPECTED=$((UNEXPECTED + 1))
      fi
    elif [[ $msg =~ $1 ]]; then
      echo "   | $msg"
    fi
  done < <(for f in "$LOGS"/*.log; do
             [ -f "$f" ] || continue
             tail -c +$((${LOG_MARK[$f]:-0} + 1)) "$f"
           done | awk '/^\[[A-Z]+\] :: / { if (e != "") print e; e = $0; next }
                       /^$/ { if (e != "") print e; e = ""; next }
                       { if (e != "") e = e $0 }
                       END { if (e != "") print e }' | grep -a -E '^\[(INFO|WARN|ERROR)\] ::')
}

# A controller in High Security mode: its Redfish service and its channel
# serve nothing without this account's login.
DEMO_USER=demoadmin
DEMO_PASSWORD=Demo-7pw-42
cat >"$ROOT/controller/state.json" <<EOF
{"controller": {"securityState": 4},
 "security": {"accounts": [{"user": "$DEMO_USER", "password": "$DEMO_PASSWORD", "privileges": 31}]},
 $(kav_queue_repository "$ROOT"),
 "redfish": {"accounts": {"$DEMO_USER": "$DEMO_PASSWORD"},
             $(kav_queue_resources),
             "changes": [{"kind": "merge", "method": "PATCH", "pathPrefix": "$QUEUE/1", "after": 2,
                          "target": "updatetaskqueue", "document": {"Members@odata.count": 3,
                          "Members": [{"@odata.id": "$QUEUE/1"}, {"@odata.id": "$QUEUE/2"}, {"@odata.id": "$QUEUE/3"}]}}]}}
EOF
# The PATCHes of queue item $1 in the controller's Redfish log, one
# "State/MessageId" each.
item_writes() {
  local line state id
  grep '"method":"PATCH"' "$ROOT/redfish.log" | grep -F "\"uri\":\"$QUEUE/$1\"" | while IFS= read -r line; do
    state=$(grep -o '"State":"[A-Za-z]*"' <<<"$line" | head -1 | cut -d'"' -f4)
    id=$(grep -o '"MessageId":"[A-Za-z]*"' <<<"$line" | head -1 | cut -d'"' -f4)
    echo "$state${id:+/$id}"
  done | paste -sd' '
}
installs() { grep -c $'^software\tvib\tinstall' "$KAV_FAKE_DIR/esxcli.calls" 2>/dev/null || true; }
# Session logins the controller granted, and sessions deleted.
logins() { grep -c '"method":"POST","status":201,"uri":"/redfish/v1/SessionService/Sessions/"' "$ROOT/redfish.log" || true; }
logouts() { grep -c '"method":"DELETE","status":200,"uri":"/redfish/v1/SessionService/Sessions/' "$ROOT/redfish.log" || true; }

echo "== seam root: $ROOT (kept after the demo; remove it with: rm -rf $ROOT)"
echo "   every run of this test build logs the WARN \"$EXPECTED_ALWAYS: it accepts only"
echo "   update-manager files and components signed with the test keys\" (expected; not repeated below)"
echo "== starting the controller emulator (High Security: every Redfish request needs a session)"
kav_emulator_start "$ROOT" "$EMULATOR" --state "$ROOT/controller/state.json" --redfish-log "$ROOT/redfish.log" \
  || exit 1
echo "   emulator running (pid $EMU_PID)"

echo "== kav -set kelousername=... kelopassword=...: stores the pair once the controller answers with it"
mark_logs
out=$("$KAV" -set kelousername=$DEMO_USER kelopassword=$DEMO_PASSWORD) || true
echo "${out%%$'\n'*}" | sed 's/^/   /'
echo "   key file: $(ls "$LOGS/2_4_0_0/kav_aes" 2>/dev/null || echo missing), controller logins so far: $(logins)"
show_run_lines 'retCode of login|Performing rawget'

echo "== kav /svc: the service for one tick, with a kav -status beside its start"
mark_logs
"$KAV" /svc &
KAV_PID=$!
SERVICE_LOG=$LOGS/kavservice_1.log
# A reading command beside the service: both share the controller's four
# channel nodes, and neither waits on the other beyond its own time.
status=0
out=$("$KAV" -status) || status=$?
echo "   kav -status beside the service: exit status $status, $(grep -o 'Kelo Security Mode\.*: [A-Za-z ]*[a-z]' <<<"$out" || echo "no security mode read")"
[ "$status" = 0 ] && grep -q 'Kelo Security Mode\.*: High Security' <<<"$out" \
  || { echo "the status beside the service did not read every field"; exit 1; }
# A stop ends the queued walk at once (no item begun after it), so the
# service is stopped only once its first tick has ended.
wait_for '[ -f "$ROOT/var/run/kavd.pid" ] && grep -q "PollingIntervalInMinutes=" "$SERVICE_LOG" 2>/dev/null' 60 \
  || { echo "the service did not complete its first tick"; exit 1; }
echo "   pid file: $(cat "$ROOT/var/run/kavd.pid"), ServiceState while running:" \
  "$(grep -o '"ServiceState" : "[A-Za-z]*"' "$RECORDS")"
kill -TERM "$KAV_PID"
status=0
wait "$KAV_PID" || status=$?
KAV_PID=""
echo "   stopped with SIGTERM: exit status $status, pid file" \
  "$( [ -f "$ROOT/var/run/kavd.pid" ] && echo present || echo removed )," \
  "ServiceState after the stop: $(grep -o '"ServiceState" : "[A-Za-z]*"' "$RECORDS")"
show_run_lines 'Service started|retCode of login|state is  |Successfully set the Operation Requestor|Mode of update is detected|Schedule State reset|Performing deployment|Number of entries in the task queue|deployment completed with|Service stopped'
echo "   the tick read the stored pair and logged in with it: controller logins now $(logins)"
echo "   the manager's server settings are idle (\"Uninitialized\"): the requestor stays the host's administrator, no"
echo "   request is copied, and the Settings get the schedule: $(grep -o '"ScheduleStatus" : "[A-Za-z ]*"' "$RECORDS" | head -1)"
echo "   the tick's queued deploy took item 1 over and installed it through esxcli (installs: $(installs));"
echo "   item 1 as PATCHed (the Redfish log): $(item_writes 1); item 3 waits for 2099, so the walk stops there."
[ "$(item_writes 1)" = "InProgress Complete/Success" ] \
  || { echo "the tick did not install the queued driver"; exit 1; }

echo "== kav -version: a command-line run"
mark_logs
status=0
"$KAV" -version || status=$?
echo "   exit status $status"
show_run_lines 'Arguments=|Executing command|Object creation'

echo "== kav -deploy simulate: refused, nothing done on the host or the controller"
mark_logs
status=0
out=$("$KAV" -deploy simulate) || status=$?
echo "$out" | sed 's/^/   /'
echo "   exit status $status; item 2 as PATCHed so far: $(item_writes 2 || true)"
[ "$status" = 1 ] && [ -z "$(item_writes 2)" ] || { echo "the simulated deploy was not refused"; exit 1; }
show_run_lines 'simulated'

echo "== kav -deploy: the on-demand road with the stored credentials; the controller queued item 2 meanwhile"
mark_logs
status=0
"$KAV" -deploy || status=$?
echo "   exit status $status"
show_run_lines 'Arguments=|Mode of update is detected|Object creation|Number of entries in the task queue|deployment completed with'
echo "   item 2 as PATCHed: $(item_writes 2); Settings: $(grep -o '"MessageID" : "KeloQueued[A-Za-z]*"' "$RECORDS")"
[ "$status" = 0 ] && [ "$(item_writes 2)" = "InProgress Complete/Success" ] \
  && grep -q '"MessageID" : "KeloQueuedUpdateCompleted"' "$RECORDS" \
  || { echo "the on-demand queued deploy did not install item 2"; exit 1; }

echo "== kav -status: the controller-queued mode's status, with the inventory of the controller's task queue"
mark_logs
status=0
out=$("$KAV" -status) || status=$?
echo "$out" | sed 's/ *$//; s/^/   | /'
echo "   exit status $status"
[ "$status" = 0 ] && grep -q "ComponentCountInKeloTaskQueue\.*: 3" <<<"$out" \
  || { echo "the status command of the controller-queued mode failed"; exit 1; }
show_run_lines 'Mode of update is detected|Object creation|Number of entries in the'

# --- the queued walk across a server reset (a root and a controller of its own) ---
# The administrator's reboot action "Always", a driver and then a server reset
# of the agent queued: the walk installs the driver, asks for the reset and
# stops; a tick before the boot asks for no second one; after the (fake) boot
# the reset item completes and the walk is closed: "KeloQueuedUpdateCompleted"
# and the reboot options back to "IfNeeded"; the next tick has nothing to do.
echo "== the service's queued walk across a server reset, and its close after the boot"
(
  QROOT=$ROOT/reset-walk
  mkdir -p "$QROOT/controller"
  cat >"$QROOT/controller/agent.json" <<EOF
{"registered": true, "records": {
  "norvkav": {"@odata.type": "#KAV.v2_4_0.KAV", "ServiceState": "Stopped", "PollingIntervalInMinutes": 60,
              "Mode": "autodeployreboot", "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None",
              "IsSelfUpdate": false, "Verify": "noVerify", "ServiceVersion": "2.4.0.0", "LastBootUptime": "",
              "StagingDirectory": "/var/tmp/kav/stagingdirectory", "KAVCompName": "", "NORVDAKPID": 0},
  "settings": {"RequestStatus": "Idle", "MessageID": "", "EnableKeloQueuedUpdates": true, "UriBaseline": "None",
               "AdditionalBaseline": "None", "UriBaselineVersion": "", "InstallOrStageOccurredViaMode": "None",
               "DirectDeploy": false, "SaveLogs": false, "TpmByPassFlag": false, "IgnoreWarnings": false,
               "StageRetryCount": 0, "RebootAllowed": true, "OperationMode": "Online",
               "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false},
               "OptionalComponents": {"WEM": false, "SNMP": false, "WBEM": false},
               "RebootOptions": {"Action": "Always", "RebootMessage": "Rebooting to finish the update", "DelaySeconds": 60}},
  "serversettings": {"InstallState": {"State": "Uninitialized"}, "EnableKeloQueuedUpdates": true},
  "updatetaskqueue": {"Members": [{"@odata.id": "$QUEUE/1"}, {"@odata.id": "$QUEUE/2"}]}}}
EOF
  kav_root_prepare "$QROOT"
  kav_root_env "$QROOT"
  cat >"$QROOT/controller/state.json" <<EOF
{"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 $(kav_queue_repository "$QROOT"),
 "redfish": {"resources": {
   $(kav_queue_item 1 "Kelo demo driver" Kelo_Demo_Driver_1.0.zip RuntimeAgent),
   "$QUEUE/2": {"@odata.id": "$QUEUE/2", "Id": "2", "Name": "Server reset", "Command": "ResetServer",
                "State": "Pending", "UpdatableBy": ["RuntimeAgent"]}},
  "componentRepository": [{"Id": "1", "Name": "Kelo demo driver", "Filename": "Kelo_Demo_Driver_1.0.zip",
                           "Version": "1.0", "UpdatableBy": ["RuntimeAgent"]}]}}
EOF
  kav_emulator_start "$QROOT" "$EMULATOR" --state "$QROOT/controller/state.json" --redfish-no-auth \
    --redfish-log "$QROOT/redfish.log" || exit 1
  trap 'kill -TERM "$EMU_PID" 2>/dev/null || true' EXIT
  # This part's WARN and ERROR lines not marked expected count with the rest.
  COUNT_FILE=$ROOT/reset-part-unexpected
  BEFORE=$UNEXPECTED
  ROOT=$QROOT
  LOGS=$QROOT/var/tmp/kav
  RECORDS=$QROOT/controller/records.json
  reboots() { grep -c $'^system\tshutdown\treboot' "$KAV_FAKE_DIR/esxcli.calls" 2>/dev/null || true; }
  ticks() { cat "$LOGS"/*.log 2>/dev/null | grep -c 'PollingIntervalInMinutes=' || true; }
  # One tick: "kav /svc" runs its first tick at once; stopped once it has ended.
  tick() {
    local before pid
    before=$(ticks)
    mark_logs
    "$KAV" /svc &
    pid=$!
    wait_for '[ "$(ticks)" -gt "$before" ]' 30 || { echo "   the tick did not end"; kill "$pid"; return 1; }
    kill -USR1 "$pid"
    wait "$pid"
    show_run_lines 'Mode of update is detected|Executing command|deployment completed with|Processing reset server request|server reset is|rebooted after the Kelo queued update|No action needed'
    echo "   item 1: $(item_writes 1); item 2: $(item_writes 2); reboot requests: $(reboots);" \
      "$(grep -o '"MessageID" : "KeloQueued[A-Za-z]*"' "$RECORDS")"
  }
  echo "   tick 1: the driver, then the reset; the walk stops at the reset"
  tick || exit 1
  [ "$(reboots)" = 1 ] && [ "$(installs)" = 1 ] || { echo "   the walk did not ask for the reset once"; exit 1; }
  echo "   tick 2, before the boot: the reset asked for is still to come"
  tick || exit 1
  [ "$(reboots)" = 1 ] || { echo "   a second reset was asked for"; exit 1; }
  echo "   the host boots (the fake esxcli's uptime starts again, 10 s ago)"
  echo $(($(date +%s) - 10)) >"$KAV_FAKE_DIR/boottime"
  echo "   tick 3, after the boot: the reset item completes, the walk is closed"
  tick || exit 1
  echo "   RebootOptions now: $(tr -d '\n' <"$RECORDS" | grep -o '"RebootOptions" : *{[^}]*}' | tr -s ' ')"
  [ "$(item_writes 2)" = "InProgress InProgress Complete/Success" ] \
    && grep -q '"MessageID" : "KeloQueuedUpdateCompleted"' "$RECORDS" \
    && tr -d '\n' <"$RECORDS" | grep -q '"Action" : "IfNeeded"' \
    || { echo "   the walk was not closed after the boot"; exit 1; }
  echo "   tick 4: nothing left to do"
  tick || exit 1
  [ "$(reboots)" = 1 ] || { echo "   a reset was asked for after the close"; exit 1; }
  echo "   (this part's root: $QROOT)"
  echo $((UNEXPECTED - BEFORE)) >"$COUNT_FILE"
) || exit 1
UNEXPECTED=$((UNEXPECTED + $(cat "$ROOT/reset-part-unexpected")))

echo "== kav -set pollingintervalinminutes=30 savelogs=true: two settings written back whole"
mark_logs
status=0
"$KAV" -set pollingintervalinminutes=30 savelogs=true | grep -v '^$' | sed 's/^/   /' || status=$?
echo "   exit status $status; the records now hold" \
  "$(grep -o '"PollingIntervalInMinutes" : [0-9]*' "$RECORDS")," \
  "$(grep -o '"SaveLogs" : [a-z]*' "$RECORDS");" \
  "the settings backup: $(ls "$LOGS/backup_cfg.dat" 2>/dev/null || echo missing)"
show_run_lines 'Arguments=|Exported to'

SETTINGS_FILE=$ROOT/s.dat
echo "== kav -exportconfig $SETTINGS_FILE: the settings file and its summary"
mark_logs
status=0
"$KAV" -exportconfig "$SETTINGS_FILE" | sed 's/^/   /' || status=$?
echo "   exit status $status; the file ($(stat -c %A "$SETTINGS_FILE")):"
sed 's/^/   | /' "$SETTINGS_FILE"
show_run_lines 'Arguments=|Exported to'

echo "== kav -importconfig $SETTINGS_FILE: after the interval was changed to 90 meanwhile"
mark_logs
"$KAV" -set pollingintervalinminutes=90 >/dev/null
echo "   before: $(grep -o '"PollingIntervalInMinutes" : [0-9]*' "$RECORDS") (kav -set pollingintervalinminutes=90)"
show_run_lines 'Arguments='
# A baseline of the agent's own road staged on the controller: queued updates
# off (with a queued item pending, every run of the host's administrator
# leaves the own road's request behind as Idle).
sed -e 's/"RequestStatus" : "[A-Za-z]*"/"RequestStatus" : "Staged"/' \
  -e 's/"EnableKeloQueuedUpdates" : true/"EnableKeloQueuedUpdates" : false/' "$RECORDS" >"$ROOT/controller/agent.json"
kav_emulator_reseed "$ROOT" || exit 1
mark_logs
status=0
"$KAV" -importconfig "$SETTINGS_FILE" | grep -v '^$' | sed 's/^/   /' || status=$?
echo "   exit status $status: no import while a staged baseline waits (outside a self-update)"
show_run_lines 'Arguments=|Reading settings from|not allowed' 
[ "$status" = 1 ] || { echo "the import ran while a baseline was staged"; exit 1; }
# The staged request is dropped on the controller: the import may run.
sed 's/"RequestStatus" : "Staged"/"RequestStatus" : "Idle"/' "$RECORDS" >"$ROOT/controller/agent.json"
kav_emulator_reseed "$ROOT" || exit 1
mark_logs
status=0
"$KAV" -importconfig "$SETTINGS_FILE" | grep -v '^$' | sed 's/^/   /' || status=$?
echo "   exit status $status; after: $(grep -o '"PollingIntervalInMinutes" : [0-9]*' "$RECORDS")"
[ "$status" = 0 ] || { echo "the settings import failed"; exit 1; }
show_run_lines 'Reading settings from|Exported to'

echo "== kav -start and kav -stop: the installed service through its commands"
# Laid down as the agent's installation and its registration do: the
# program in /opt/kav/bin/, the source copies in /opt/kav/scripts/, the init
# script installed in /etc/init.d/.
mkdir -p "$ROOT/opt/kav/bin" "$ROOT/opt/kav/scripts" "$ROOT/etc/init.d"
cp "$KAV" "$ROOT/opt/kav/bin/kav"
cp "$SRC/$BUILD/service/kavd" "$SRC/$BUILD/service/kav.service" "$ROOT/opt/kav/scripts/"
cp "$ROOT/opt/kav/scripts/kavd" "$ROOT/etc/init.d/kavd"
mark_logs
status=0
"$KAV" -start || status=$?
echo "   exit status $status, pid file: $(cat "$ROOT/var/run/kavd.pid" 2>/dev/null || echo none)," \
  "service process: $(started_service >/dev/null && echo running || echo none)"
wait_for 'grep -q "\"ServiceState\" : \"Running\"" "$RECORDS"' 10 \
  || { echo "the started service did not report itself running"; exit 1; }
echo "   ServiceState while running: $(grep -o '"ServiceState" : "[A-Za-z]*"' "$RECORDS")"
show_run_lines 'Arguments=|Start KAV service using|Starting KAV service|Service started'
mark_logs
status=0
"$KAV" -stop || status=$?
echo "   exit status $status, pid file $( [ -f "$ROOT/var/run/kavd.pid" ] && echo present || echo removed )," \
  "ServiceState after the stop: $(grep -o '"ServiceState" : "[A-Za-z]*"' "$RECORDS")"
wait_for '! started_service >/dev/null' 10 || { echo "the service did not end"; exit 1; }
show_run_lines 'Arguments=|KAV Service|Service stopped'

echo "== the legacy road: kav -stage mounts the baseline image and stages it"
# The controller now answers the expanded read of its update task queue with
# a 200 reply that is no JSON record: the update mode cannot be determined (1), so
# the command line takes the agent's own stage and deploy roads. Its virtual
# DVD carries a baseline image's files (the fake update manager signed with
# the test key, one component); the host mounts an inserted medium by itself.
kill -TERM "$EMU_PID"
wait "$EMU_PID" || true
EMU_PID=""
IMAGE=$ROOT/baseline-image
"$SRC/$BUILD/tests/support/kav-make-bundle-image" "$IMAGE" "$SRC/$BUILD/tests/fakes/fakedak" \
  || { echo "laying out the baseline image failed"; exit 1; }
cat >"$ROOT/controller/state-staged.json" <<EOF
{"controller": {"securityState": 4},
 "security": {"accounts": [{"user": "$DEMO_USER", "password": "$DEMO_PASSWORD", "privileges": 31}]},
 "redfish": {"accounts": {"$DEMO_USER": "$DEMO_PASSWORD"},
             "virtualMediaHost": {"effect": "automount", "image": "$IMAGE"},
             "faults": [{"kind": "reply", "method": "GET", "pathPrefix": "/redfish/v1/UpdateService/UpdateTaskQueue/?\$expand",
                         "status": 200, "body": "<html>queue {unavailable}</html>", "count": -1}]}}
EOF
rm -f "$RECORDS"
cat >"$ROOT/controller/agent.json" <<'EOF'
{"registered": true, "records": {
  "norvkav": {"@odata.type": "#KAV.v2_4_0.KAV", "ServiceState": "Stopped", "PollingIntervalInMinutes": 60,
              "Mode": "ondemand", "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None",
              "IsSelfUpdate": false, "Verify": "noVerify", "ServiceVersion": "2.4.0.0", "LastBootUptime": "",
              "StagingDirectory": "/var/tmp/kav/stagingdirectory", "KAVCompName": "", "NORVDAKPID": 0},
  "settings": {"RequestStatus": "Pending", "MessageID": "", "EnableKeloQueuedUpdates": true,
               "UriBaseline": "https://demo:image-pw@images.example/baselines/demo.iso", "UriBaselineVersion": "",
               "AdditionalBaseline": "None", "InstallOrStageOccurredViaMode": "None", "RebootAllowed": true,
               "OperationMode": "Online", "DirectDeploy": false, "IgnoreWarnings": false, "TpmByPassFlag": false,
               "SaveLogs": false, "StageRetryCount": 1, "StageRetryDelay": 1,
               "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false},
               "OptionalComponents": {"WEM": false, "SNMP": false, "WBEM": false},
               "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "Rebooting to finish the update"}},
  "systeminventory": {"HasFailedDependencies": false},
  "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1/"}]}
}}
EOF
kav_emulator_start "$ROOT" "$EMULATOR" --state "$ROOT/controller/state-staged.json" --redfish-log "$ROOT/redfish.log" \
  || exit 1
# The fake update manager's answers for the whole chain: its stage run finds
# the image's one component applicable, its deploy installs it (reboot
# required), its verify run after the boot finds nothing left to apply.
cat >"$KAV_FAKE_DIR/dak.json" <<'EOF'
{"Stage": {"exit": 0, "applicable": ["bios_a.scexe"]},
 "Deploy": {"exit": 1, "installDetails": "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1</NodeReturnCode><ComponentCount>1</ComponentCount><ComponentResults><Component><ComponentName>bios_a.scexe</ComponentName><ComponentDescription>Demo system BIOS</ComponentDescription><InstalledVersion>1.1</InstalledVersion><PreviousVersion>1.0</PreviousVersion><ResultCode>1</ResultCode><IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>SuccessRebootRequired</ComponentReturnCode></Component></ComponentResults></InstallDetails>"},
 "Verify": {"exit": 0, "report": "<report><updatetobeappliedreport><system></system></updatetobeappliedreport></report>"}}
EOF
mark_logs
status=0
out=$("$KAV" -stage) || status=$?
echo "$out" | sed 's/^/   | /'
echo "   exit status $status; $(grep -o '"RequestStatus" : "[A-Za-z]*"' "$RECORDS" | head -1)," \
  "inventory: $(grep -o '"ComponentCount" : [0-9]*' "$RECORDS" | head -1)," \
  "medium: $(grep -q kelo-vmedia "$KAV_FAKE_DIR/mounts" 2>/dev/null && echo "still inserted" || echo ejected)"
[ "$status" = 0 ] && echo "$out" | grep -q '^Staged 1 components to \[/var/tmp/kav/stagingdirectory\]' \
  || { echo "the stage failed"; exit 1; }
if grep -a -q 'image-pw' "$LOGS"/*.log; then echo "the baseline URI's password reached a log"; exit 1; fi
show_run_lines 'Baseline URI \[|Mounting ISO successful|Verification of .* has succeeded|stage\(\) returned|Staged [0-9]+ components|Dismounting ISO' \
  'Copy of compsig file failed'
echo "   (expected: the image's component has no signature file, the compiled-in list of unsigned ones proves it)"

echo "== kav -deploy noautoverify installs what the stage staged, kav -activate force asks for the reboot"
# The operator verifies by hand after the boot (kav -verify below), so no
# service is registered to do it.
STAGING=$ROOT/var/tmp/kav/stagingdirectory
request_status() { grep -o '"RequestStatus" : "[A-Za-z]*"' "$RECORDS" | head -1; }
mark_logs
status=0
"$KAV" -deploy noautoverify || status=$?
echo "   exit status $status, $(request_status)," \
  "component: $(grep -o '"DeploymentResult" : "[A-Za-z]*"' "$RECORDS" | head -1)"
RESULTS=$LOGS/logs/kav_deploy_results.txt
[ -f "$RESULTS" ] || { echo "the deploy left no results file"; exit 1; }
echo "   results file $RESULTS:"
sed 's/ *$//; s/^/   | /' "$RESULTS"
show_run_lines 'Mode of update is detected|Deploying using baseline|install\(\) returned|Return code from DAK|State successfully set to|Last boot uptime'
mark_logs
status=0
"$KAV" -activate force || status=$?
echo "   exit status $status, $(request_status)"
echo "   the reboot request the fake esxcli received (it never reboots):"
grep -a $'^system\tshutdown' "$KAV_FAKE_DIR/esxcli.calls" | tr '\t' ' ' | sed 's/^/   | esxcli /'
show_run_lines 'State successfully set to|Rebooting the system using command|System is going to be rebooted'

echo "== a later boot: kav -verify confirms the reboot and the staged files and activates"
# The fake esxcli now reports a boot 30 s ago, well after the one the deploy recorded.
echo $(( $(date +%s) - 30 )) >"$KAV_FAKE_DIR/boottime"
mark_logs
status=0
"$KAV" -verify || status=$?
echo "   exit status $status, $(request_status)," \
  "component: $(grep -o '"DeploymentResult" : "[A-Za-z]*"' "$RECORDS" | head -1)"
[ "$status" = 0 ] && grep -q '"RequestStatus" : "Activated"' "$RECORDS" \
  || { echo "the verification did not activate the baseline"; exit 1; }
show_run_lines 'last boot uptime detected|current boot uptime detected|Reboot detected|DAK version|Required DAK files|Verification successful'

echo "== kav -clearstaging: empties the staging directory the deploy is done with"
echo "   staged before: $(cd "$STAGING" && find . -type f | sort | tr '\n' ' ')"
mark_logs
status=0
out=$("$KAV" -clearstaging) || status=$?
echo "$out" | sed 's/^/   /'
echo "   exit status $status; the folder is kept: $( [ -d "$STAGING" ] && echo yes || echo no)," \
  "entries left: $(find "$STAGING" -mindepth 1 | wc -l)"
[ "$status" = 0 ] && [ "$out" = "Cleared Staging directory" ] || { echo "clearing the staging directory failed"; exit 1; }
show_run_lines 'Arguments=|Clearing staging directory|Cleared Staging directory'

echo "== kav -set mode=autodeploy installs and starts the service, kav -register finds it so, kav -deregister removes it"
# Changing to an auto mode installs the init script from /opt/kav/scripts/
# and starts the service; kav -register then has nothing left to install (in
# OnDemand it leaves the service alone).
rm -f "$ROOT/etc/init.d/kavd"
mark_logs
status=0
"$KAV" -set mode=autodeploy | grep -v '^$' | sed 's/^/   /' || status=$?
# The service the mode change started does its first tick once the command
# has ended: one agent process at work at a time.
wait_for 'tail -c +$((${LOG_MARK[$SERVICE_LOG]:-0} + 1)) "$SERVICE_LOG" 2>/dev/null | grep -q "PollingIntervalInMinutes="' 20 \
  || { echo "the started service did not complete its first tick"; exit 1; }
echo "   exit status $status (kav -set mode=autodeploy), $(grep -o '"Mode" : "[A-Za-z]*"' "$RECORDS")"
show_run_lines 'Arguments=' 'Not able to determine the update mode'
echo "   (expected: this controller answers the queue's expanded read with no JSON record, the update mode 1)"
mark_logs
status=0
"$KAV" -register || status=$?
wait_for 'started_service >/dev/null' 10 || { echo "the registered service is not running"; exit 1; }
echo "   exit status $status, init script: $( [ -f "$ROOT/etc/init.d/kavd" ] && echo installed || echo none)," \
  "pid file: $(cat "$ROOT/var/run/kavd.pid" 2>/dev/null || echo none)"
[ "$status" = 0 ] || { echo "the registration failed"; exit 1; }
show_run_lines 'Arguments=|Kelo Accessibility|installService status|Service started|Registration'
mark_logs
status=0
"$KAV" -deregister || status=$?
wait_for '! started_service >/dev/null' 10 || { echo "the deregistered service did not end"; exit 1; }
echo "   exit status $status, init script: $( [ -f "$ROOT/etc/init.d/kavd" ] && echo installed || echo removed)," \
  "pid file $( [ -f "$ROOT/var/run/kavd.pid" ] && echo present || echo removed)," \
  "provider entry: $(grep -q '"registered" : true' "$RECORDS" && echo listed || echo removed)"
[ "$status" = 0 ] || { echo "the deregistration failed"; exit 1; }
show_run_lines 'Arguments=|Service stopped|deregistration|RIS Provider'

echo "== the recovery marker an installation of the agent leaves: the next kav re-initialises first"
MARKER=$ROOT/usr/local/kav/kav_recovery.dat
mkdir -p "$(dirname "$MARKER")"
echo interrupted >"$MARKER"
mark_logs
status=0
"$KAV" -clearstaging >/dev/null || status=$?
echo "   exit status $status; marker left: $( [ -f "$MARKER" ] && echo yes || echo no)"
[ ! -f "$MARKER" ] || { echo "the recovery marker was not removed"; exit 1; }
show_run_lines 'Performing recovery of initialisation|Performing provider registration|Recovery file'

echo "== kav -deployfinish after an installation of the agent: registered anew, the installer's settings backup imported"
# What an installer leaves: the recovery marker and a settings backup (the
# file exported above, in the on-demand mode: no service to start). The
# install initialisation registers the agent as a provider again, which
# writes the initial records, then imports the backup.
sed '/^\[<MODE>\]$/{n;s/.*/ondemand/}' "$SETTINGS_FILE" >"$ROOT/usr/local/kav/kav_cfg_bkp.dat"
chmod 600 "$ROOT/usr/local/kav/kav_cfg_bkp.dat"
echo interrupted >"$MARKER"
mark_logs
status=0
"$KAV" -deployfinish || status=$?
echo "   exit status $status, $(request_status)," \
  "$(grep -o '"PollingIntervalInMinutes" : [0-9]*' "$RECORDS") (from the backup)," \
  "marker left: $( [ -f "$MARKER" ] && echo yes || echo no)," \
  "backup left: $( [ -f "$ROOT/usr/local/kav/kav_cfg_bkp.dat" ] && echo yes || echo no)"
[ "$status" = 0 ] && [ ! -f "$MARKER" ] && grep -q '"PollingIntervalInMinutes" : 30' "$RECORDS" \
  || { echo "the install initialisation failed"; exit 1; }
show_run_lines 'Performing the initialization|Overwriting KAV registration|KELO registration successful|Importing backup config|Backup config file|Recovery file successfully|update mode is detected'

echo "== offline configuration: kav -configure stage, kav -configure options=BIOS,LOCALSTORAGE, kav -status serversettings"
# A controller in Production mode whose BLOB store holds the two configuration
# programs in chunks (namespace "tmp") and whose Floppy slot, once an image
# is inserted, shows the host a USB mount holding the programs' signatures
# and the signer's public key. The keys and signatures are made here.
kill -TERM "$EMU_PID"
wait "$EMU_PID" || true
EMU_PID=""
SIGNER=$ROOT/signer
FLOPPY=$ROOT/floppy-image
mkdir -p "$FLOPPY" "$SIGNER/programs"
chmod 700 "$SIGNER"
printf 'print("BIOS settings applied")\n# the BIOS configuration program\n' >"$SIGNER/programs/biosActuatorZIP"
printf 'print("local storage settings applied")\n# the local-storage configuration program, in ten chunks\n' \
  >"$SIGNER/programs/localStorageActuatorZIP"
gpg_signer() { gpg --batch --yes --quiet --homedir "$SIGNER" "$@"; }
gpg_signer --import "$SRC/tests/fixtures/trust/gpg/foreign.sec.asc" 2>/dev/null
gpg_signer --armor --export >"$FLOPPY/maker.pub"
for p in biosActuatorZIP localStorageActuatorZIP; do
  gpg_signer --output "$FLOPPY/$p.sig" --detach-sign "$SIGNER/programs/$p"
done
gpgconf --homedir "$SIGNER" --kill all 2>/dev/null || true
chunks_json() { # program file, chunk count
  local size n=$2 i
  size=$(( ($(stat -c %s "$SIGNER/programs/$1") + n - 1) / n ))
  for ((i = 0; i < n; i++)); do
    [ $i -gt 0 ] && printf ', '
    printf '"%s%d": {"base64": "%s"}' "$1" $((i + 1)) \
      "$(dd if="$SIGNER/programs/$1" bs="$size" skip=$i count=1 2>/dev/null | base64 -w0)"
  done
}
cat >"$ROOT/controller/state-configure.json" <<EOF
{"controller": {"securityState": 3},
 "security": {"accounts": [{"user": "$DEMO_USER", "password": "$DEMO_PASSWORD", "privileges": 31}]},
 "blob": {"blobs": {"tmp": {$(chunks_json biosActuatorZIP 2), $(chunks_json localStorageActuatorZIP 10)}}},
 "redfish": {"accounts": {"$DEMO_USER": "$DEMO_PASSWORD"},
             "virtualMediaHost": {"effect": "automount", "folders": ["/media/usb0"], "content": "$FLOPPY"}}}
EOF
rm -f "$RECORDS"
cat >"$ROOT/controller/agent.json" <<'EOF'
{"registered": true, "records": {
  "norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "autodeploy",
              "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None", "IsSelfUpdate": false,
              "StagingDirectory": "/var/tmp/kav/stagingdirectory", "KAVCompName": "", "LastBootUptime": ""},
  "settings": {"RequestStatus": "Idle", "MessageID": "", "EnableKeloQueuedUpdates": false, "UriBaseline": "None",
               "AdditionalBaseline": "None", "OperationMode": "Offline", "DirectDeploy": false,
               "IgnoreWarnings": false, "TpmByPassFlag": false, "RebootAllowed": true,
               "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "Rebooting this server"}},
  "tasksettings": {"TaskSettings": [
    {"Properties": {"BaselineSettings": {"Type": "STORAGE", "Order": 2, "ProgramName": "/tmp/localStorageActuatorZIP",
                                         "SourceUri": "https://manager.example/config/floppy.img"},
                    "TaskResults": {"TaskState": "Pending", "MessageID": ""}}},
    {"Properties": {"BaselineSettings": {"Type": "BIOS", "Order": 1, "ProgramName": "/tmp/biosActuatorZIP",
                                         "SourceUri": "https://manager.example/config/floppy.img"},
                    "TaskResults": {"TaskState": "Pending", "MessageID": ""}}}]},
  "qxtasksettings": {"TaskSettings": []},
  "serversettings": {
    "InstallState": {"State": "Pending"}, "ApplianceUri": "https://manager.example",
    "BaselineUri": "https://deployer:Baseline-pw-9@manager.example/baselines/offline.iso",
    "InstallType": "Offline", "ForceInstall": false, "EnableKeloQueuedUpdates": false},
  "updatetaskqueue": {"Members": []}
}}
EOF
kav_emulator_start "$ROOT" "$EMULATOR" --state "$ROOT/controller/state-configure.json" \
  --redfish-log "$ROOT/redfish.log" || exit 1
task_states() { grep -o '"TaskState" : "[A-Za-z]*"' "$RECORDS" | sed 's/"TaskState" : //' | tr '\n' ' '; }
mark_logs
status=0
QUELVAX=1 "$KAV" -configure stage || status=$?
echo "   exit status $status; signature folder: $(ls "$ROOT/opt/kav/signature_files" | tr '\n' ' ')"
echo "   USB mount point after the stage: $( [ -d "$ROOT/media/usb0" ] && echo "still there" || echo "gone (ejected)")"
[ "$status" = 0 ] || { echo "the configure stage failed"; exit 1; }
show_run_lines 'KAV will mount|mount attempt|Successfully mounted|Floppy location|have been copied|Floppy dismounted' \
  'Unable to read TaskSettings from norvserversetting/tasksettings'
echo "   (expected: the manager's task list is empty here, so the agent's own list is not replaced)"
mark_logs
status=0
QUELVAX=1 "$KAV" -configure options=BIOS,LOCALSTORAGE || status=$?
echo "   exit status $status; task states (agent's record, then the manager's copy): $(task_states)"
echo "   the programs the fake python ran: $(cut -f1 "$KAV_FAKE_DIR/python.calls" | sed "s|$ROOT||" | tr '\n' ' ')"
[ "$status" = 0 ] || { echo "the configure run failed"; exit 1; }
show_run_lines 'Inserted into tasksToProcess|Aggregation|Verification of the file|Running command|exitCode for the configure' \
  'Unable to read TaskSettings from norvserversetting/tasksettings'
echo "   (expected: the manager's task list is empty here, so the agent's own list is not replaced)"
mark_logs
status=0
"$KAV" -status serversettings | sed 's/ *$//; s/^/   | /' || status=$?
echo "   exit status $status (0: an offline update can proceed)"
show_run_lines 'Arguments=' 

echo "== kav -isselfupdate: the word for scripts (exit status 1 either way)"
mark_logs
status=0
out=$("$KAV" -isselfupdate) || status=$?
echo "   printed: $out; exit status $status"
show_run_lines 'Arguments=' 
[ "$out" = no ] && [ "$status" = 1 ] || { echo "the self-update query answered otherwise"; exit 1; }

echo "== kav -importkeys dir=$ROOT/keys: a test signer key into the rpm database of a home under the root"
mkdir -p "$ROOT/keys" "$ROOT/home" "$ROOT/opt/kav"
cp "$SRC/resources/test/norvtools/C263EAD6.pub" "$ROOT/keys/"
mark_logs
status=0
HOME=$ROOT/home "$KAV" -importkeys dir="$ROOT/keys" | sed 's/^/   | /' || status=$?
echo "   exit status $status; rpm now holds: $(HOME=$ROOT/home rpm -q gpg-pubkey | tr '\n' ' ')"
echo "   accepted-signer list: $(cat "$ROOT/opt/kav/.GPGimportkeys" 2>/dev/null || echo none)"
show_run_lines 'Arguments=|[Ii]mport'
[ "$status" = 0 ] || { echo "the key import failed"; exit 1; }

echo "== kav -clearkelocreds: the stored controller pair is removed (last: later runs would need it)"
mark_logs
status=0
"$KAV" -clearkelocreds | sed 's/^/   | /' || status=$?
echo "   exit status $status; key file: $(ls "$LOGS/2_4_0_0/kav_aes" 2>/dev/null || echo removed)," \
  "stored rows: $(sqlite3 "$LOGS/2_4_0_0/kav.pdb" 'SELECT count(*) FROM "CKAVKeloDetails"')"
show_run_lines 'Arguments=|[Cc]redential'
[ "$status" = 0 ] || { echo "the stored pair was not removed"; exit 1; }

echo "== sessions on the controller: $(logins) logins, $(logouts) logouts (none left open)"
[ "$(logins)" = "$(logouts)" ] || { echo "a session was left on the controller"; exit 1; }

echo "== kav -status on a controller without the agent's namespace: the agent registers itself"
kill -TERM "$EMU_PID"
wait "$EMU_PID" || true
EMU_PID=""
rm -f "$RECORDS"
echo '{"registered": false}' >"$ROOT/controller/agent.json"
# Production mode, serving the agent's anonymous channel (the stored pair is
# gone by now).
echo '{"security": {"allowAnonymous": true}}' >"$ROOT/controller/state-register.json"
: >"$ROOT/redfish-registration.log"
kav_emulator_start "$ROOT" "$EMULATOR" --state "$ROOT/controller/state-register.json" \
  --redfish-log "$ROOT/redfish-registration.log" || exit 1
mark_logs
status=0
"$KAV" -status >/dev/null || status=$?
echo "   exit status $status; the controller's Redfish log (sessions left out):"
grep -v SessionService "$ROOT/redfish-registration.log" |
  sed -E 's/.*"method":"([A-Z]+)".*"status":([0-9]+).*"uri":"([^"]*)".*/\1 \3 -> \2/; s/^/   | /' | head -24
echo "   gzip uploads: $(grep -c '"gzip":true' "$ROOT/redfish-registration.log")," \
  "agent registered now: $(grep -o '"registered" : [a-z]*' "$RECORDS")"
show_run_lines 'KAV is not registered|KELO registration successful|Namespace path'
echo "   (the first read's 404 is how the agent learns it is not registered: no error)"
logins_registration=$(grep -c '"method":"POST","status":201,"uri":"/redfish/v1/SessionService/Sessions/"' "$ROOT/redfish-registration.log" || true)
logouts_registration=$(grep -c '"method":"DELETE","status":200,"uri":"/redfish/v1/SessionService/Sessions/' "$ROOT/redfish-registration.log" || true)
[ "$logins_registration" = "$logouts_registration" ] || { echo "a session was left on the controller"; exit 1; }

echo "== a stage cut short: kav /svc closes the \"Staging\" that an ended run left behind"
# A power loss during a stage leaves the request "Staging" with no agent
# process and no update manager alive. The service recovers it once when it
# starts, holding the work lock (no other agent process can be at work).
sed 's/"RequestStatus" : "[A-Za-z]*"/"RequestStatus" : "Staging"/' "$RECORDS" >"$ROOT/controller/agent.json"
kav_emulator_reseed "$ROOT" || exit 1
echo "   before: $(grep -o '"RequestStatus" : "[A-Za-z]*"' "$RECORDS" | head -1)"
mark_logs
"$KAV" /svc &
KAV_PID=$!
wait_for 'tail -c +$((${LOG_MARK[$SERVICE_LOG]:-0} + 1)) "$SERVICE_LOG" 2>/dev/null | grep -q "PollingIntervalInMinutes="' 20 \
  || { echo "the service did not complete its first tick"; exit 1; }
kill -TERM "$KAV_PID"
wait "$KAV_PID" || true
KAV_PID=""
echo "   after: $(grep -o '"RequestStatus" : "[A-Za-z]*"' "$RECORDS" | head -1)," \
  "$(grep -o '"MessageID" : "[A-Za-z]*"' "$RECORDS" | head -1)"
show_run_lines 'was left by a KAV process|Successfully recovered from staging|Service started|Service stopped'
grep -q '"RequestStatus" : "StageFailed"' "$RECORDS" || { echo "the stale stage was not recovered"; exit 1; }

echo "== stopping the emulator"
kill -TERM "$EMU_PID"
wait "$EMU_PID" || true
EMU_PID=""

echo "== QUELVAX=1 kav -deploy offlinehighsecurity: the install set on a virtual floppy"
FLOPPY=$ROOT/media/usb0
mkdir -p "$FLOPPY" "$ROOT/mnt/boot/packages"
echo "/dev/sdb1 on $FLOPPY type vfat (rw,usb)" >>"$KAV_FAKE_DIR/mounts"
cat >"$FLOPPY/installset.json" <<'EOF'
{"Sequence": [
  {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "Kelo_Demo_Firmware_1.1.zip",
   "ExecutionParameters": "-f -s", "WaitTimeSeconds": 2},
  {"UpdatableBy": ["Uefi"], "Command": "ApplyUpdate", "Filename": "Uefi_Only.zip", "ExecutionParameters": ""},
  {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "Demo_Driver_2.0.zip",
   "ExecutionParameters": ""}]}
EOF
echo firmware >"$ROOT/mnt/boot/packages/Kelo_Demo_Firmware_1.1.zip"
echo driver >"$ROOT/mnt/boot/packages/Demo_Driver_2.0.zip"
mark_logs
status=0
QUELVAX=1 "$KAV" -deploy offlinehighsecurity || status=$?
echo "   exit status $status (0: every listed component deployed); copied: $(cd "$STAGING" && ls Kelo_Demo_Firmware_1.1.zip Demo_Driver_2.0.zip | tr '\n' ' ')"
show_run_lines 'Floppy mounted at|Deploying component|Waiting [0-9]+ ms' 'NORVKAV Allocation class Failed'
echo "   (expected: with no controller the audit trail has no class to write to)"

echo "== dak_drop_table_x64: on a scratch copy of the agent's database"
DROPTABLE=$SRC/$BUILD/bin/dak_drop_table_x64
SCRATCH=$ROOT/droptable/kav.pdb
mkdir -p "$ROOT/droptable"
cp "$LOGS/2_4_0_0/kav.pdb" "$SCRATCH"
# This build's agent keeps no records in its database yet: two classes in the
# object-store format (tables with "_polymorphic" link tables) are added.
sqlite3 "$SCRATCH" <<'SQL'
CREATE TABLE CDemoPart (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, label_h_STRING TEXT);
CREATE TABLE CDemoPart_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT NULL,
  child_id INTEGER NOT NULL, child_type TEXT NOT NULL, child_name TEXT NOT NULL);
CREATE TABLE CDemoHost (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, name_h_STRING TEXT, secret_h_STRING TEXT);
CREATE TABLE CDemoHost_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT NULL,
  child_id INTEGER NOT NULL, child_type TEXT NOT NULL, child_name TEXT NOT NULL);
INSERT INTO CDemoPart (label_h_STRING) VALUES ('disk'), ('nic');
INSERT INTO CDemoHost (name_h_STRING, secret_h_STRING) VALUES ('host1', 's3cret');
SQL
tables() { sqlite3 "$SCRATCH" "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"; }
droptable() {
  local status=0
  echo "   \$ dak_drop_table_x64 $*"
  "$DROPTABLE" "$@" >"$ROOT/droptable/out" || status=$?
  grep -v '^$' "$ROOT/droptable/out" | sed 's/^/   | /'
  echo "   exit status $status"
}
echo "   tables: $(tables)"
droptable "$SCRATCH" cdemopart
echo "   tables: $(tables)"
droptable "$SCRATCH" CDemoHost:secret_h_STRING
echo "   CDemoHost rows (name|secret): $(sqlite3 "$SCRATCH" "SELECT name_h_STRING || '|' || secret_h_STRING FROM CDemoHost")"
droptable "$SCRATCH" CDemoPart
echo "   journal mode left in the file: $(sqlite3 "$SCRATCH" "PRAGMA journal_mode")"

echo "== warnings and errors: every run's WARN and ERROR lines are shown above; $UNEXPECTED not marked expected"
echo "== logs"
ls -1 "$LOGS"/*.log | sed 's/^/   /'
echo "   records (the controller's copy): $RECORDS"
echo "   emulator packet log:             $ROOT/emulator.log"
echo "   controller's Redfish requests:   $ROOT/redfish.log"
echo "   the reset walk's own root:       $ROOT/reset-walk"
echo "   everything lives under $ROOT; remove it with: rm -rf $ROOT"
