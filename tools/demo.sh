#!/usr/bin/env bash
# The demo: the development control plane on loopback with a sample desired
# state, and the agent against it. The service-manager stand-ins come first on
# PATH, so the sample VM runs as a real QEMU without a systemd user manager,
# booting the small test Linux guest (build/guest). The scenario below waits
# until the agent reports the VM and its guest has booted, attaches a disk to
# it, kills its QEMU so the agent starts it again on its own disk with the
# disk plugged in again, detaches the disk and finally drops the VM, a few
# seconds apart (DEMO_VM_SECONDS, default 10). Ctrl-C stops everything
# (DEMO_SECONDS=N stops the agent by itself after N seconds). Everything lives
# under demo-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
run=demo-run
root=$(pwd)
vm_seconds=${DEMO_VM_SECONDS:-10}
work_dir=$run/vms      # the agent's work directory
vm_dir=$work_dir/demo1  # the sample VM's directory

if [ ! -x "$build/hostsim/bin/systemd-run" ] || [ ! -x "$build/hostsim/bin/systemctl" ]; then
  echo "no service-manager stand-ins in $build/hostsim/bin: build first (make demo does)"
  exit 1
fi
export PATH="$root/$build/hostsim/bin:$PATH"
export FAKE_SYSTEMD_STATE="$root/$run/systemd"

# Stops every unit the stand-ins still run (QEMU outlives the agent by design).
stop_units() {
  [ -d "$FAKE_SYSTEMD_STATE/units" ] || return 0
  local unit
  for unit in "$FAKE_SYSTEMD_STATE"/units/*; do
    [ -e "$unit" ] || continue
    echo "demo: stopping $(basename "$unit")"
    systemctl --user stop "$(basename "$unit")" >/dev/null 2>&1 || true
  done
}

stop_units  # left over by an earlier run that was killed
rm -rf "$run"
mkdir -p "$run/received" "$work_dir" "$FAKE_SYSTEMD_STATE"

# Replaces the desired state the control plane serves from its next GET on.
set_desired() {
  cat >"$run/desired.json.tmp"
  mv "$run/desired.json.tmp" "$run/desired.json"
}
set_desired <tools/demo/desired.json

"$build/cpl-dev" -listen 127.0.0.1:0 -desired "$run/desired.json" -received "$run/received" \
  -token demo-token -port-file "$run/port" >"$run/cpl-dev.log" 2>&1 &
cpl=$!
scenario_pid=
timer_pid=
cleanup() {
  for pid in $scenario_pid $timer_pid; do kill "$pid" 2>/dev/null || true; done
  stop_units
  kill -TERM "$cpl" 2>/dev/null || true
  wait "$cpl" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$run/port" ] && break
  sleep 0.1
done
[ -s "$run/port" ] || { echo "the control plane did not start:"; cat "$run/cpl-dev.log"; exit 1; }
port=$(cat "$run/port")

guest="$root/$build/guest/linux-guest.qcow2"
[ -f "$guest" ] || { echo "no guest image at $guest: build first (make demo does)"; exit 1; }
# As the package: each VM confined to its own files, its disks handed over
# as descriptors (the service-manager stand-ins leave out the unit's sandbox;
# QEMU's own is real). The sandbox's options name the paths, which must be
# plain for that.
confinement=strict
if ! [[ "$root/$work_dir $guest" =~ ^/[A-Za-z0-9/._+-]*\ /[A-Za-z0-9/._+-]*$ ]]; then
  echo "the demo's paths are not plain ($root): its VM runs unconfined"
  confinement=none
fi
cat >"$run/config.yaml" <<YAML
vm:
  baseImagePath: $guest
  workDirRoot: $root/$work_dir
  # Software emulation: a machine like this one may have no KVM that boots a guest.
  accelerator: tcg
  # Emulated QEMU on a busy machine may need more than the default 3 s to run.
  startTimeoutMs: 30000
  # As the package: a drop first asks the guest to power down, and a console
  # keeps at most 1 MiB.
  shutdownTimeoutMs: 30000
  consoleLogMaxBytes: 1048576
  confinement: $confinement
cpl:
  serviceUrl: http://127.0.0.1:$port
  syncIntervalMs: 2000
  serviceToken: demo-token
YAML

# Waits (up to $2 seconds) until the agent's last VM report holds owner $1 with a port.
wait_reported() {
  local report="$run/received/vms.json"
  for _ in $(seq $(($2 * 10))); do
    if [ -s "$report" ] && grep -q "\"ownerId\":\"$1\"" "$report" && grep -q '"port":' "$report"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits (up to $2 seconds) until the agent's last attachment report holds
# status id $1 (or, with $3 = gone, no longer holds it).
wait_attachment() {
  local report="$run/received/attachments.json"
  for _ in $(seq $(($2 * 10))); do
    if [ -s "$report" ]; then
      if grep -q "\"id\":\"$1\"" "$report"; then
        [ "${3:-}" = gone ] || return 0
      else
        [ "${3:-}" = gone ] && return 0
      fi
    fi
    sleep 0.1
  done
  return 1
}

# Waits (up to $2 seconds) until the guest's console shows the line $1.
wait_console() {
  local console="$vm_dir/console.log"
  for _ in $(seq $(($2 * 10))); do
    [ -f "$console" ] && grep -q "$1" "$console" && return 0
    sleep 0.1
  done
  return 1
}

# The guest's own report lines, without their prefix; the seed's user-data
# shown by its line count.
show_guest() {
  local console="$vm_dir/console.log"
  echo "demo:   guest says: $(grep -ac '^guest: user-data: ' "$console") lines of user-data from the seed"
  grep -a '^guest: ' "$console" | grep -av '^guest: user-data: ' | tr -d '\r' |
    sed 's/^guest: /demo:   guest says: /'
}

# The SSH port of the agent's last VM report.
reported_port() {
  grep -o '"port":[0-9]*' "$run/received/vms.json" | cut -d: -f2
}

# The desired VM of tools/demo/desired.json, with the attachments given as $1.
desired_with() {
  sed "s|\"attachments\": \[\]|\"attachments\": $1|" tools/demo/desired.json
}

# The story the demo tells; each step changes the desired state.
scenario() {
  if ! wait_reported demo1 120; then
    echo "demo: vm demo1 was not reported within 120s; see the log above"
    return 0
  fi
  echo "demo: vm demo1 runs and is reported with SSH forwarded from" \
    "$(grep -o '"port":[0-9]*' "$run/received/vms.json" | cut -d: -f2); waiting for its guest"
  if wait_console "guest: boot finished" 180; then show_guest; fi
  echo "demo: attaching a disk"
  qemu-img create -q -f raw "$run/disk1.raw" 16M
  desired_with "[{\"spec\": {\"vmId\": \"demo1\", \"diskId\": \"disk1\", \"devicePath\": \"$root/$run/disk1.raw\"}, \"status\": {\"id\": \"att-disk1\"}, \"ownerId\": \"demo\"}]" | set_desired
  if wait_attachment att-disk1 60; then
    wait_console "guest: block devices: vda vdb vdc" 60 &&
      echo "demo: disk1 is attached to demo1 and the guest sees it; killing its QEMU in ${vm_seconds}s"
    sleep "$vm_seconds"
    local pid old
    pid=$(cat "$FAKE_SYSTEMD_STATE/units/vm-demo1.service/pid" 2>/dev/null || true)
    old=$(reported_port)
    if [ -n "$pid" ]; then
      kill -KILL -- "-$pid" 2>/dev/null || true
      echo "demo: QEMU of demo1 killed; the agent starts it again on its own disk"
      for _ in $(seq 1200); do
        [ "$(reported_port)" != "$old" ] && break
        sleep 0.1
      done
      echo "demo: demo1 is reported again, SSH now forwarded from $(reported_port)"
      # The new QEMU began a new console; its guest finds its disk marker.
      if wait_console "guest: boot finished" 180 && wait_console "guest: block devices: vda vdb vdc" 120; then
        show_guest
        echo "demo: demo1 is back with its data and disk1; detaching disk1 in ${vm_seconds}s"
      fi
    fi
    sleep "$vm_seconds"
    desired_with "[]" | set_desired
    wait_attachment att-disk1 60 gone && echo "demo: disk1 detached; dropping vm demo1 in ${vm_seconds}s"
  else
    echo "demo: disk1 was not reported as attached within 60s; see the log above"
  fi
  sleep "$vm_seconds"
  echo '{"vms": [], "attachments": []}' | set_desired
  echo "demo: vm demo1 dropped from the desired state; the next pass powers its guest down and stops it"
}

echo "control plane on 127.0.0.1:$port (desired state: $run/desired.json, reports: $run/received/)"
echo "service-manager stand-ins: $build/hostsim/bin (units and their output: $FAKE_SYSTEMD_STATE)"
echo "agent starting; Ctrl-C stops it"
"$build/compute" -config "$run/config.yaml" &
agent=$!
trap 'kill -INT "$agent" 2>/dev/null || true' INT TERM
scenario &
scenario_pid=$!
if [ -n "${DEMO_SECONDS:-}" ]; then
  ( sleep "$DEMO_SECONDS"; kill -INT "$agent" 2>/dev/null || true ) &
  timer_pid=$!
fi
status=0
while :; do
  if wait "$agent"; then status=0; else status=$?; fi
  kill -0 "$agent" 2>/dev/null || break  # wait was cut short by a signal: keep waiting
done
echo "agent exited with status $status; last reports:"
for f in "$run"/received/*.json; do [ -e "$f" ] && echo "  $(basename "$f"): $(cat "$f")"; done
exit "$status"
