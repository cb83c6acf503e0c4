# Shell functions shared by scripts/kav.sh and scripts/demo.sh (sourced, not
# run): a seam root on which the test/demo build of kav finds a supported
# host (the fake host tools, the crypto library) and the emulated controller
# on that root, which holds the agent's records: seeded from
# controller/agent.json, written back to controller/records.json after every
# change (and carried over when the emulator starts again). Needs SRC (the
# source tree) set.

# The environment of kav runs on the root $1.
kav_root_env() {
  export KAV_SYSROOT=$1
  export KAV_FAKE_DIR=$1/fake
  case ":$PATH:" in
    *":$SRC/tests/fakes/bin:"*) ;;
    *) export PATH=$SRC/tests/fakes/bin:$PATH ;;
  esac
}

# The controller's update task queue as the seed holds it: a driver the agent
# installs itself (item 1) and a firmware package the controller applies,
# not before 2099 (item 3), each with its item resource and its entry in the
# component repository; item 2, a second driver, has its resource and entry
# but is not queued (the demo queues it later).
KAV_QUEUE=/redfish/v1/UpdateService/UpdateTaskQueue
KAV_REPO=/redfish/v1/UpdateService/ComponentRepository
# The agent's copy of the queue record: items 1 and 3.
kav_queue_record() {
  echo "{\"Members\": [{\"@odata.id\": \"$KAV_QUEUE/1\"}, {\"@odata.id\": \"$KAV_QUEUE/3\"}]}"
}
# One item resource: id, name, file, who carries it out, further members.
kav_queue_item() {
  echo "\"$KAV_QUEUE/$1\": {\"@odata.id\": \"$KAV_QUEUE/$1\", \"Id\": \"$1\", \"Name\": \"$2\", \"Command\": \"ApplyUpdate\",
    \"Filename\": \"$3\", \"State\": \"Pending\", \"UpdatableBy\": [\"$4\"], \"Component\": \"$KAV_REPO/$1\"${5:-}}"
}
# The emulator's state for that queue on the root $1, as members of its state
# document: "repository" (the two drivers' archives, made under
# $1/controller/, each holding an offline bundle the fake esxcli accepts),
# then "resources" and "componentRepository", which belong inside "redfish".
kav_queue_repository() {
  local root=$1 f
  mkdir -p "$root/controller/bundle"
  printf 'demo bundle' >"$root/controller/bundle/driver-bundle.zip"
  printf 'demo metadata' >"$root/controller/bundle/metadata.zip"
  # Each archive is made under a name of this run's own, then renamed: a run
  # beside this one never reads half an archive.
  for f in Kelo_Demo_Driver_1.0.zip Kelo_Demo_Nic_Driver_2.1.zip; do
    rm -f "$root/controller/$f.$$"
    (cd "$root/controller/bundle" && zip -qX "$root/controller/$f.$$" driver-bundle.zip metadata.zip)
    mv -f "$root/controller/$f.$$" "$root/controller/$f"
  done
  echo "\"repository\": {\"files\": {
   \"Kelo_Demo_Driver_1.0.zip\": {\"base64\": \"$(base64 -w0 "$root/controller/Kelo_Demo_Driver_1.0.zip")\"},
   \"Kelo_Demo_Nic_Driver_2.1.zip\": {\"base64\": \"$(base64 -w0 "$root/controller/Kelo_Demo_Nic_Driver_2.1.zip")\"}}}"
}
kav_queue_resources() {
  echo "\"resources\": {
  $(kav_queue_item 1 "Kelo demo driver" Kelo_Demo_Driver_1.0.zip RuntimeAgent),
  $(kav_queue_item 2 "Kelo demo NIC driver" Kelo_Demo_Nic_Driver_2.1.zip RuntimeAgent),
  $(kav_queue_item 3 "Kelo demo firmware" Kelo_Demo_Firmware_1.1.fwpkg Bmc ', "StartAfter": "2099-01-01T00:00:00Z"')},
 \"componentRepository\": [
  {\"Id\": \"1\", \"Name\": \"Kelo demo driver\", \"Filename\": \"Kelo_Demo_Driver_1.0.zip\", \"Version\": \"1.0\",
   \"UpdatableBy\": [\"RuntimeAgent\"], \"Criticality\": \"Recommended\", \"Activates\": \"Immediately\"},
  {\"Id\": \"2\", \"Name\": \"Kelo demo NIC driver\", \"Filename\": \"Kelo_Demo_Nic_Driver_2.1.zip\", \"Version\": \"2.1\",
   \"UpdatableBy\": [\"RuntimeAgent\"], \"Criticality\": \"Optional\", \"Activates\": \"Immediately\"},
  {\"Id\": \"3\", \"Name\": \"Kelo demo firmware\", \"Filename\": \"Kelo_Demo_Firmware_1.1.fwpkg\", \"Version\": \"1.1\",
   \"UpdatableBy\": [\"Bmc\"], \"Criticality\": \"Recommended\", \"Activates\": \"AfterReboot\"}]"
}

# Makes the root $1 ready: the folders a host has, links to the host's crypto
# library, and the agent's records for the controller (seeded only when no
# records are there yet) with the queue record above.
kav_root_prepare() {
  local root=$1 multiarch dir lib queue
  queue=$(kav_queue_record)
  mkdir -p "$root/var/run" "$root/fake" "$root/controller" "$root/dev"
  # The key store draws its keys from the random device under the seam root.
  [ -e "$root/dev/urandom" ] || ln -s /dev/urandom "$root/dev/urandom"
  # The agent lists the crypto library's folders under the seam root and then
  # opens the library by name: links to the host's files are enough.
  multiarch=$(gcc -print-multiarch 2>/dev/null || true)
  for dir in /usr/lib64 /lib64 ${multiarch:+/usr/lib/$multiarch /lib/$multiarch}; do
    for lib in "$dir"/libcrypto.so "$dir"/libcrypto.so.*; do
      [ -f "$lib" ] || continue
      mkdir -p "$root$dir"
      ln -sf "$lib" "$root$dir/"
    done
  done
  # The agent registered, the queue's pending items with queued updates on:
  # update mode 83; the infrastructure manager's server settings idle.
  [ -f "$root/controller/agent.json" ] && return 0
  # Written whole (a temporary name, then renamed), for an emulator or a run
  # that reads it meanwhile.
  cat >"$root/controller/agent.json.$$" <<EOF
{"registered": true, "records": {
  "norvkav": {"@odata.type": "#KAV.v2_4_0.KAV", "ServiceState": "Stopped", "PollingIntervalInMinutes": 60,
              "Mode": "autodeploy", "OperationRequestor": "OS Administrator", "SelfUpdateStatus": "None",
              "IsSelfUpdate": false, "Verify": "noVerify", "ServiceVersion": "2.4.0.0",
              "StagingDirectory": "/var/tmp/kav/stagingdirectory", "KAVCompName": "", "NORVDAKPID": 0},
  "settings": {"RequestStatus": "Staged", "MessageID": "", "EnableKeloQueuedUpdates": true, "UriBaseline": "None",
               "AdditionalBaseline": "None", "UriBaselineVersion": "", "InstallOrStageOccurredViaMode": "None",
               "DirectDeploy": false, "SaveLogs": false, "TpmByPassFlag": false, "IgnoreWarnings": false,
               "StageRetryCount": 0, "RebootAllowed": true, "OperationMode": "Online",
               "InstallationOptions": {"Rewrite": false, "Downgrade": false, "FirmwareOnly": false, "SoftwareOnly": false},
               "OptionalComponents": {"WEM": false, "SNMP": false, "WBEM": false},
               "RebootOptions": {"Action": "IfNeeded", "RebootMessage": "Rebooting to finish the update", "DelaySeconds": 60}},
  "serversettings": {"InstallState": {"State": "Uninitialized"}, "EnableKeloQueuedUpdates": true},
  "updatetaskqueue": $queue
}}
EOF
  mv -f "$root/controller/agent.json.$$" "$root/controller/agent.json"
}

# Whether the process $1 is an emulator started on the root $2 (an ended
# one that is not reaped yet has no command line and is not).
kav_emulator_serves() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null |
    grep -q -F -- "kelo-emulator --root $2 "
}

# The pid of the emulator serving the root $1, when one runs.
kav_emulator_pid() {
  local pid
  pid=$(cat "$1/emulator.ready" 2>/dev/null) || return 1
  kav_emulator_serves "$pid" "$1" || return 1
  echo "$pid"
}

# The pid of an emulator on the root $2 that the record file $1 names but
# the root no longer does: its root was removed (or made anew) while it ran.
# Only the recorded pid is looked at, and only while its command line still
# names that root.
kav_emulator_orphan() {
  local pid recorded
  { read -r pid && read -r recorded; } 2>/dev/null <"$1" || return 1
  [ "$recorded" = "$2" ] && kav_emulator_serves "$pid" "$2" || return 1
  [ "$(cat "$2/emulator.ready" 2>/dev/null)" != "$pid" ] || return 1
  echo "$pid"
}

# The state and start time of process $1 ("Z 1234"), empty once it is gone.
kav_process_stat() {
  sed -n 's/^.*) \(.\) \([^ ]* \)\{18\}\([0-9]*\) .*$/\1 \3/p' "/proc/$1/stat" 2>/dev/null
}

# Stops the emulator $1 on the root $2 and waits until it has ended: its
# command line goes early in its exit, so the process itself is awaited
# until it is gone or a zombie (or its pid names a later process).
kav_emulator_stop() {
  local i stat now
  kav_emulator_serves "$1" "$2" || return 0
  stat=$(kav_process_stat "$1")
  kill -TERM "$1" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do
    now=$(kav_process_stat "$1")
    [ -n "$now" ] && [ "${now%% *}" != Z ] && [ "${now#* }" = "${stat#* }" ] || return 0
    sleep 0.05
  done
  echo "the controller emulator (pid $1) did not end on SIGTERM" >&2
  return 1
}

# Starts the emulator $2 on the root $1 in a session of its own (so that it
# outlives the caller when the caller leaves it running) and waits until it
# listens; EMU_PID is its pid. Its packet log is $1/emulator.log; the agent's
# records come from where an earlier emulator left them, else from the seed;
# further arguments go to the emulator. It is ready once the ready file names
# it: a file another emulator left is not its readiness. File descriptor 9
# (kav.sh's lock on the root) is not passed on to it.
kav_emulator_start() {
  local root=$1 emulator=$2 i
  shift 2
  rm -f "$root/emulator.ready"
  if [ -f "$root/controller/records.json" ]; then
    cp "$root/controller/records.json" "$root/controller/agent.json.$$"
    mv -f "$root/controller/agent.json.$$" "$root/controller/agent.json"
  fi
  setsid "$emulator" --root "$root" --nodes 4 --log "$root/emulator.log" --ready-file "$root/emulator.ready" \
    --redfish-agent "$root/controller/agent.json" --redfish-records "$root/controller/records.json" "$@" \
    </dev/null >>"$root/emulator.out" 2>&1 9>&- &
  EMU_PID=$!
  for ((i = 0; i < 200; i++)); do
    [ "$(cat "$root/emulator.ready" 2>/dev/null)" = "$EMU_PID" ] && return 0
    kill -0 "$EMU_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "the controller emulator did not start:" >&2
  cat "$root/emulator.out" >&2
  return 1
}

# Makes the emulator on the root $1 take controller/agent.json again (it
# rereads it on SIGHUP) and waits until its records file shows the reseed.
kav_emulator_reseed() {
  local root=$1 pid before i
  pid=$(kav_emulator_pid "$root") || { echo "no emulator serves $root" >&2; return 1; }
  before=$(grep -o '"seeded" : [0-9]*' "$root/controller/records.json" 2>/dev/null | grep -o '[0-9]*$' || echo 0)
  kill -HUP "$pid"
  for ((i = 0; i < 200; i++)); do
    [ "$(grep -o '"seeded" : [0-9]*' "$root/controller/records.json" 2>/dev/null | grep -o '[0-9]*$' || echo 0)" \
      -gt "$before" ] && return 0
    sleep 0.05
  done
  echo "the emulator did not take the new records" >&2
  return 1
}
