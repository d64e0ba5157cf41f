#!/bin/bash
# The system test's part inside the VM, run as root by system-test.service at
# every boot (After=multi-user.target). It does what an operator does on a
# real host, with the package as built from this tree: installs it, configures
# the agent against the development control plane, has it start, drop, start
# again and keep a VM across a reboot, runs the commands of the operator's
# guide, and removes, reinstalls, upgrades and purges the package.
#
# Its progress lives on the VM's own disk (/var/lib/system-test), so the boot
# after the reboot carries on where the first stopped. Each check is one line
# "LEVEL SECONDSs STEP: what was checked (evidence)" on the console and in
# /srv/io/out/steps.txt, the seconds counted from the host's start of the
# test. At the end the journal of every boot goes to /srv/io/out and the VM
# powers off.
#
# /srv/io/in holds what the host put there: this script, the packages
# (debs/), the development control plane (cpl-dev), the guest base image
# (base.qcow2), the operator's guide (operations.md) and start-epoch.
# The predicates below are called through check and waitfor; the listings in
# the evidence are for people to read.
# shellcheck disable=SC2317,SC2012
set -u

io=/srv/io
in=$io/in
out=$io/out
state=/var/lib/system-test
run=/run/system-test
mkdir -p "$state" "$out" "$run"
chmod 0755 "$run"

start=$(cat "$in/start-epoch" 2>/dev/null || date +%s)
boots=$(($(cat "$state/boots" 2>/dev/null || echo 0) + 1))
echo "$boots" >"$state/boots"
phase=$(cat "$state/phase" 2>/dev/null || echo first)

user=compute
conf=/etc/compute/config.yaml
home=/var/lib/compute
work=$home/work
owner=st1
vmdir=$work/$owner
unit=vm-$owner
token=system-test-token
cplport=8480
received=$run/received
desired=$state/desired.json
deb=$(find "$in/debs" -maxdepth 1 -name 'compute_*_amd64.deb' ! -name '*systemtest*' | head -n 1)
upgrade=$(find "$in/debs" -maxdepth 1 -name 'compute_*systemtest*_amd64.deb' | head -n 1)

# --- reporting -----------------------------------------------------------------

# One line, at most 400 characters: evidence for a step line.
oneline() {
  tr '\n\r\t' '   ' | sed 's/   */ /g; s/^ //; s/ $//' | cut -c1-400
}

report() { # LEVEL STEP TEXT
  local secs line
  secs=$(($(date +%s) - start))
  line=$(printf '%-4s %5ss %s: %s' "$1" "$secs" "$2" "$3")
  echo "system-test: $line"
  printf '%s\n' "$line" >>"$out/steps.txt"
  sync "$out/steps.txt" 2>/dev/null || sync
}
ok() { report ok "$1" "$2"; }
fail() { report FAIL "$1" "$2"; }
note() { echo "system-test: ... $*"; }

# check STEP TEXT EVIDENCE COMMAND...: ok when the command succeeds.
check() {
  local step=$1 text=$2 evidence=$3
  shift 3
  if "$@"; then ok "$step" "$text ($evidence)"; else fail "$step" "$text ($evidence)"; fi
}

# judge STATUS STEP TEXT EVIDENCE: ok when STATUS is 0, as in
#   [ "$x" = y ] && grep -q z <<<"$out"; judge $? STEP TEXT EVIDENCE
judge() {
  if [ "$1" -eq 0 ]; then ok "$2" "$3 ($4)"; else fail "$2" "$3 ($4)"; fi
}

# waitfor SECONDS COMMAND...: polls the command every 2 s until it succeeds;
# fails once SECONDS have passed. The bounds are generous: everything here
# runs under emulation, and the agent's VMs under emulation inside it.
waitfor() {
  local bound=$1 t0
  shift
  t0=$(date +%s)
  until "$@"; do
    [ $(($(date +%s) - t0)) -ge "$bound" ] && return 1
    sleep 2
  done
}

# --- the host's tools, as an operator calls them -----------------------------------

uctl() { systemctl --user -M "$user@" "$@"; }
agent_journal() { journalctl --no-pager -q _SYSTEMD_USER_UNIT=compute.service "$@"; }
uid() { id -u "$user" 2>/dev/null; }
manager() { echo "user@$(uid).service"; }
manager_active() { [ "$(systemctl is-active "$(manager)" 2>/dev/null)" = active ]; }
manager_stopped_with() { # QEMU_PID: the manager stopped, that QEMU gone
  ! manager_active && [ ! -e "/proc/${1:-0}/exe" ]
}
lingers() { [ "$(loginctl show-user "$user" -P Linger 2>/dev/null)" = yes ]; }
agent_active() { [ "$(uctl is-active compute 2>/dev/null)" = active ]; }
agent_pid() { uctl show -P MainPID compute 2>/dev/null; }
agent_restarted() { # OLD_PID
  local pid
  pid=$(agent_pid)
  agent_active && [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$1" ]
}
vm_active() { [ "$(uctl is-active "$unit" 2>/dev/null)" = active ]; }
vm_deleted_since() { # EPOCH: the directory gone and "vm deleted" logged
  [ ! -e "$vmdir" ] && agent_journal --since "@$1" | grep -q 'msg="vm deleted"'
}
guest_booted_or_vm_gone() {
  grep -aq 'guest: boot finished' "$vmdir/console.log" 2>/dev/null || ! vm_active
}
vm_wait() { cat "$state/vm-wait" 2>/dev/null || echo 600; }
vm_journal() { journalctl --no-pager -q "_SYSTEMD_USER_UNIT=$unit.service" "$@"; }
# QEMU told the unit's stop command (socat, its ExecStop=) that the guest shut
# itself down, and the manager had no QEMU left to end.
powered_down_in() { # JOURNAL TEXT
  grep -q '"reason": "guest-shutdown"' <<<"$1" && ! grep -q 'terminating on signal' <<<"$1"
}
guest_booted() { grep -aq 'guest: boot finished' "$vmdir/console.log" 2>/dev/null; }
mode_of() { stat -c %a "$1" 2>&1; }
no_vm_series() { ! scrape | grep -q "owner_id=\"$owner\""; }
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The metrics page, through bash's own TCP (no curl in the image).
scrape() {
  local page
  exec 3<>/dev/tcp/127.0.0.1/9101 || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  page=$(timeout 20 cat <&3)
  exec 3<&-
  printf '%s\n' "$page" | tr -d '\r'
}
metric() { # NAME: its value on the page, or nothing
  scrape | awk -v n="$1" '$1 == n {print $2; exit}'
}

set_desired() { # JSON
  printf '%s\n' "$1" >"$desired.tmp"
  mv "$desired.tmp" "$desired"
}
desired_vm='{"vms": [{"spec": {"name": "system-test", "memoryMb": 256, "cpuCores": 1, "login": "op", "password": "system-test"}, "status": {"id": "vm-st1"}, "ownerId": "st1"}], "attachments": []}'
desired_none='{"vms": [], "attachments": []}'
# The VM with a disk hot-plugged: the disk is the account's, outside the VMs'
# tree, where the agent's unit may open it for writing and under vm.diskRoots.
disks=$home/disks
hotdisk=$disks/st1-d1.raw
desired_vm_disk='{"vms": [{"spec": {"name": "system-test", "memoryMb": 256, "cpuCores": 1, "login": "op", "password": "system-test"}, "status": {"id": "vm-st1"}, "ownerId": "st1"}], "attachments": [{"spec": {"vmId": "st1", "diskId": "d1", "devicePath": "'$hotdisk'"}, "status": {"id": "att-st1"}, "ownerId": "t"}]}'

# The agent's last report lists the VM as DONE / does not list it.
reported_done() {
  [ -s "$received/vms.json" ] && grep -q "\"ownerId\":\"$owner\"" "$received/vms.json" &&
    grep -q '"phase":"DONE"' "$received/vms.json"
}
reported_absent() {
  [ -s "$received/vms.json" ] && ! grep -q "\"ownerId\":\"$owner\"" "$received/vms.json"
}
disk_reported() { grep -q '"id":"att-st1"' "$received/attachments.json" 2>/dev/null; }
disk_plugged_since() { # EPOCH: the agent logged "attachment created" for the disk since
  agent_journal --since "@$1" | grep -q 'msg="attachment created" id=att-st1'
}
# The agent's "attach failed" lines since EPOCH; none on a VM's restart.
attach_failures_since() { agent_journal --since "@$1" | grep 'msg="attach failed"'; }

# Two more VMs beside st1 (its disk stays plugged): st2, then st3 in its place.
vm_record() { # OWNER
  printf '{"spec": {"name": "%s", "memoryMb": 256, "cpuCores": 1, "login": "op", "password": "system-test"}, "status": {"id": "vm-%s"}, "ownerId": "%s"}' "$1" "$1" "$1"
}
desired_with() { # OWNER: st1 with its disk, and OWNER's VM
  printf '{"vms": [%s, %s], "attachments": [{"spec": {"vmId": "st1", "diskId": "d1", "devicePath": "%s"}, "status": {"id": "att-st1"}, "ownerId": "t"}]}' \
    "$(vm_record st1)" "$(vm_record "$1")" "$hotdisk"
}
qemu_of() { uctl show -P MainPID "vm-$1" 2>/dev/null; }
# The owner's unit is active with a QEMU other than OLD_PID.
new_qemu() { # OWNER OLD_PID
  local p
  p=$(qemu_of "$1")
  [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$2" ] && [ "$(uctl is-active "vm-$1" 2>/dev/null)" = active ]
}
# The agent logged PATTERN (grep -E) at least COUNT times since EPOCH.
logged_since() { # EPOCH PATTERN [COUNT]
  [ "$(agent_journal --since "@$1" | grep -cE -- "$2")" -ge "${3:-1}" ]
}
# The guest's CPUs stopped over QMP: it no longer answers the power button.
pause_guest() { # OWNER
  printf '%s\n' '{"execute":"qmp_capabilities"}' '{"execute":"stop"}' |
    timeout 30 socat -t 2 - "UNIX-CONNECT:$work/$1/qmp.sock" >/dev/null 2>&1
}

# The development control plane as a system service of this boot, on loopback.
start_cpl() {
  install -m 0755 "$in/cpl-dev" /usr/local/bin/cpl-dev
  mkdir -p "$received"
  [ -f "$desired" ] || set_desired "$desired_none"
  systemctl stop cpl-dev.service 2>/dev/null
  systemctl reset-failed cpl-dev.service 2>/dev/null
  systemd-run --quiet --unit=cpl-dev /usr/local/bin/cpl-dev -listen "127.0.0.1:$cplport" \
    -desired "$desired" -received "$received" -token "$token"
  if waitfor 60 listens "$cplport"; then
    note "cpl-dev listens on 127.0.0.1:$cplport"
  else
    fail setup "cpl-dev listens on 127.0.0.1:$cplport ($(systemctl status cpl-dev 2>&1 | oneline))"
  fi
}

write_config() { # FILE ACCELERATOR
  cat >"$1" <<EOF
vm:
  baseImagePath: $home/images/base.qcow2
  workDirRoot: $work
  accelerator: $2
  startTimeoutMs: 120000
  shutdownTimeoutMs: 60000
  consoleLogMaxBytes: 1048576
  confinement: strict
  diskRoots: [$disks]
cpl:
  serviceUrl: http://127.0.0.1:$cplport
  syncIntervalMs: 3000
  serviceToken: "$token"
metrics:
  listen: 127.0.0.1:9101
EOF
}

# apt-get as the operator runs it, from the packages' directory; its output
# kept as out/apt-NAME.log.
apt() { # NAME ARGS...
  local name=$1
  shift
  (cd "$in/debs" && DEBIAN_FRONTEND=noninteractive timeout 900 apt-get -y "$@") \
    >"$out/apt-$name.log" 2>&1
}

finish() {
  note "writing the journal of every boot to $out"
  journalctl --no-pager -o short-precise >"$out/journal.txt" 2>&1
  journalctl -o export >"$out/journal.export" 2>/dev/null
  cp -a "$state" "$out/state" 2>/dev/null
  cp -a "$received" "$out/received" 2>/dev/null
  echo "$1" >"$out/done"
  sync
  note "powering off"
  systemctl poweroff --no-block
  exit 0
}

# ==============================================================================
# First boot: install, the VM, the guide's commands, the drop, then reboot.
# ==============================================================================
first_boot() {
  local text rc t0 n ino

  ok boot "boot $boots: PID 1 is $(readlink /proc/1/exe), $(systemctl --version | head -n 1)"
  start_cpl

  # --- install ------------------------------------------------------------------
  if [ -z "$deb" ]; then
    fail install "no package in $in/debs"
    finish 1
  fi
  apt install install "./$(basename "$deb")"
  rc=$?
  check install "apt-get install ./$(basename "$deb") exits 0" \
    "rc=$rc: $(tail -n 2 "$out/apt-install.log" | oneline)" test $rc -eq 0
  if ! getent passwd "$user" >/dev/null; then
    fail install "the account $user exists (getent: none)"
    finish 1
  fi
  id -nG "$user" | tr ' ' '\n' | grep -qx kvm
  judge $? install "account $user in group kvm" "id: $(id "$user")"
  waitfor 60 lingers
  check install "linger on" \
    "loginctl show-user $user: $(loginctl show-user "$user" -p Linger -p State 2>&1 | oneline)" lingers
  waitfor 120 manager_active
  check install "the account's manager runs" "$(manager): $(systemctl is-active "$(manager)" 2>&1)" \
    manager_active
  text=$(uctl is-enabled compute 2>&1)
  [ "$text" = enabled ]
  judge $? install "unit enabled for the account" \
    "systemctl --user -M $user@ is-enabled compute: $(oneline <<<"$text")"

  # The guest base image, the configuration, then the restart the guide asks for.
  install -d -o "$user" -g "$user" -m 0755 "$home/images"
  install -o "$user" -g "$user" -m 0644 "$in/base.qcow2" "$home/images/base.qcow2"
  set_desired "$desired_none"
  write_config "$conf" tcg
  note "config: $(oneline <"$conf")"
  text=$(stat -c '%U:%G %a' "$conf")
  [ "$text" = "root:$user 640" ]
  judge $? install "the configuration stays root:$user 0640" "$text"
  t0=$(date +%s)
  text=$(timeout 600 systemctl --user -M "$user@" restart compute 2>&1)
  rc=$?
  check install "systemctl --user -M $user@ restart compute exits 0" "rc=$rc $(oneline <<<"$text")" \
    test $rc -eq 0
  waitfor 180 agent_active
  check install "the agent is active (Type=notify: READY sent)" \
    "$(uctl show -p ActiveState -p SubState -p MainPID -p NRestarts compute 2>&1 | oneline)" agent_active
  text=$(uctl show -p ExecStartPre compute 2>&1)
  grep -q -- '-check-config' <<<"$text" && grep -qE 'code=exited ; status=0[ /]' <<<"$text"
  judge $? install "-check-config ran as ExecStartPre" "$(oneline <<<"$text")"
  text=$(agent_journal --since "@$t0" | grep -E '(ok  |warn |FAIL ) *[^:]+: ')
  grep -q "ok   config: $conf" <<<"$text"
  judge $? install "the check's lines are in the journal" "$(head -n 3 <<<"$text" | oneline)"
  text=$(agent_journal --since "@$t0" | grep -m 1 'msg="compute ready"')
  check install "the agent logged compute ready" "$(oneline <<<"$text")" test -n "$text"

  # --- /dev/kvm and the accelerator check ------------------------------------------
  kvm_checks

  # --- a VM the control plane wants ------------------------------------------------
  set_desired "$desired_vm"
  t0=$(date +%s)
  waitfor 600 reported_done
  check vm "reported DONE to the control plane" \
    "after $(($(date +%s) - t0))s, vms.json: $(oneline <"$received/vms.json" 2>/dev/null)" reported_done
  # A VM that never ran makes the later waits for it short: they would fail
  # all the same.
  if reported_done; then echo 600 >"$state/vm-wait"; else echo 120 >"$state/vm-wait"; fi
  check vm "runs as $unit, active" \
    "$(uctl show -p Id -p ActiveState -p Slice -p MainPID "$unit" 2>&1 | oneline)" vm_active
  cgroup_checks

  # --- the operator's guide --------------------------------------------------------
  guide_commands

  # The guest's boot marker, by now perhaps already there.
  waitfor 1200 guest_booted_or_vm_gone
  text=$(grep -a '^guest: ' "$vmdir/console.log" 2>/dev/null | grep -av 'user-data' | tr -d '\r')
  check vm "the guest's console shows its boot marker" \
    "after $(($(date +%s) - t0))s: $(tail -n 4 <<<"$text" | oneline)" \
    grep -aq 'guest: boot finished' "$vmdir/console.log"

  # --- what the VM is given and what is seen of it ---------------------------------------
  text="dir $(mode_of "$vmdir"), cloudinit $(mode_of "$vmdir/cloudinit"), user-data $(
    mode_of "$vmdir/cloudinit/user-data"), meta-data $(mode_of "$vmdir/cloudinit/meta-data")"
  [ "$text" = "dir 700, cloudinit 700, user-data 600, meta-data 600" ]
  judge $? vm "its directory and seed are the account's alone" "$text"
  text=$(uctl show -p ExecStop -p TimeoutStopUSec "$unit" 2>&1)
  grep -q 'socat' <<<"$text" && grep -q 'TimeoutStopUSec=1min 15s' <<<"$text"
  judge $? vm "its unit powers the guest down on a stop, within 75 s" "$(oneline <<<"$text")"
  text=$(scrape | grep "owner_id=\"$owner\"")
  grep -q "^compute_vm_up{owner_id=\"$owner\"} 1$" <<<"$text" &&
    awk -v o="$owner" '$1 ~ "^compute_vm_(memory_bytes|cpu_seconds_total)\\{owner_id=\"" o "\"\\}$" && $2 > 0 {n++}
      END {exit n == 2 ? 0 : 1}' <<<"$text"
  judge $? vm "its metrics: up, and CPU time and memory from its cgroup" "$(oneline <<<"$text")"

  # --- the drop, and the VM wanted again ---------------------------------------------
  t0=$(date +%s)
  set_desired "$desired_none"
  waitfor "$(vm_wait)" vm_deleted_since "$t0"
  text=$(agent_journal --since "@$t0" | grep -m 1 'msg="vm deleted"')
  check drop "the agent logged vm deleted" "after $(($(date +%s) - t0))s: $(oneline <<<"$text")" \
    test -n "$text"
  text=$(agent_journal --since "@$t0" | grep -m 1 "msg=\"vm powered down\" ownerId=$owner")
  check drop "the guest powered down first" "$(oneline <<<"$text")" test -n "$text"
  waitfor 30 no_vm_series
  check drop "its metrics are gone" "$(scrape | grep -c "owner_id=\"$owner\"") series" no_vm_series
  check drop "the VM directory is removed" "$(ls -ld "$vmdir" 2>&1 | oneline)" test ! -e "$vmdir"
  ! vm_active
  judge $? drop "its unit is gone" "$unit: $(uctl is-active "$unit" 2>&1 | oneline)"
  text=$(agent_journal --since "@$t0" | grep 'level=WARN\|level=ERROR')
  check drop "no WARN or ERROR from the drop on" "$(oneline <<<"${text:-none}")" test -z "$text"
  n=$(metric compute_vm_stop_failures_total)
  check drop "compute_vm_stop_failures_total stays 0" \
    "stop failures ${n:-absent}, stops $(metric compute_vm_stops_total)" test "${n:-x}" = 0
  waitfor 120 reported_absent
  check drop "the report no longer lists the VM" "vms.json: $(oneline <"$received/vms.json")" \
    reported_absent

  t0=$(date +%s)
  install -d -o "$user" -g "$user" -m 0700 "$disks"
  truncate -s 16M "$hotdisk"
  chown "$user:$user" "$hotdisk"
  chmod 0600 "$hotdisk"
  set_desired "$desired_vm_disk"
  waitfor "$(vm_wait)" reported_done
  check redesire "wanted again, reported DONE again" \
    "after $(($(date +%s) - t0))s: $(oneline <"$received/vms.json" 2>/dev/null)" reported_done
  check redesire "runs as $unit again" "$(uctl show -p ActiveState -p MainPID "$unit" 2>&1 | oneline)" \
    vm_active
  waitfor 120 disk_reported
  check redesire "its disk is hot-plugged and reported" \
    "attachments.json: $(oneline <"$received/attachments.json" 2>/dev/null)" disk_reported

  # --- what the confined VM's QEMU reaches ---------------------------------------------
  confine_checks

  # --- an operator stops the VM's unit ---------------------------------------------------
  # The power button is only heard once the guest has booted.
  waitfor 1200 guest_booted
  replug_checks
  t0=$(date +%s)
  text=$(timeout 300 systemctl --user -M "$user@" stop "$unit" 2>&1)
  rc=$?
  check unitstop "systemctl --user -M $user@ stop $unit exits 0" \
    "rc=$rc after $(($(date +%s) - t0))s $(oneline <<<"$text")" test $rc -eq 0
  text=$(vm_journal --since "@$t0")
  check unitstop "the guest powered down before the manager ended QEMU" \
    "$(grep -E 'SHUTDOWN|terminating' <<<"$text" | oneline)" powered_down_in "$text"
  waitfor "$(vm_wait)" vm_active
  text=$(agent_journal --since "@$t0" | grep -m 1 'msg="vm not running; starting it again"')
  check unitstop "the agent starts it again" "$(oneline <<<"$text")" vm_active
  waitfor 120 disk_plugged_since "$t0"
  check unitstop "its disk is plugged into the new QEMU" \
    "$(agent_journal --since "@$t0" | grep 'id=att-st1' | grep -m 2 -E 'attachment (waits|created)' | oneline)" \
    disk_plugged_since "$t0"
  text=$(attach_failures_since "$t0")
  check unitstop "no attach failed on the way" "$(oneline <<<"${text:-none}")" test -z "$text"

  # --- the reboot ---------------------------------------------------------------------
  waitfor 1200 guest_booted
  check reboot "the guest has booted before the reboot" \
    "$(grep -a 'guest: boot finished' "$vmdir/console.log" 2>/dev/null | oneline)" guest_booted
  date +%s >"$state/reboot-at"
  ino=$(stat -c %i "$vmdir/disk.qcow2" 2>/dev/null)
  echo "$ino" >"$state/disk-inode"
  echo second >"$state/phase"
  ok reboot "rebooting from inside (disk.qcow2 inode $ino)"
  sync
  systemctl reboot --no-block
  exit 0
}

# Whether the disk is unplugged and its record gone.
disk_gone_since() { # EPOCH
  agent_journal --since "@$1" | grep -q 'msg="attachment deleted" id=att-st1' && ! disk_reported
}

# What systemd-analyze says of a unit of the account's manager, which it
# reaches as the account (it takes no -M), and the exposure it gives.
security() { # UNIT
  runuser -u "$user" -- env XDG_RUNTIME_DIR="/run/user/$(uid)" systemd-analyze --user security \
    --no-pager "$1" 2>&1
}
exposure() { # UNIT
  security "$1" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}

# From inside the VM's QEMU's own user and mount namespaces, as the account
# (nsenter keeps its credentials; the program it runs has no capability),
# whether each path can be opened (read, or read-write with a leading +,
# or connected to with a leading =).
reach_from_qemu() { # PID PATH...
  local pid=$1
  shift
  # shellcheck disable=SC2016 # expanded by the inner shell
  runuser -u "$user" -- nsenter -t "$pid" -U -m --preserve-credentials bash -c '
    for p in "$@"; do
      case $p in
      +*) f=${p#+}; (exec 3<>"$f") 2>/dev/null ;;
      =*) f=${p#=}; timeout 5 socat -u /dev/null "UNIX-CONNECT:$f" 2>/dev/null ;;
      *) f=$p; (exec 3<"$f") 2>/dev/null ;;
      esac
      if [ $? -eq 0 ]; then echo "$p opens"; else echo "$p refused"; fi
    done' reach "$@" 2>&1
}

# The confined VM as an operator sees it from the host: its QEMU in seccomp
# without new privileges, what it can open from inside its namespaces, the
# service manager's exposure figures, and its disk unplugged and plugged again.
confine_checks() {
  local pid text decoy listener before want
  pid=$(uctl show -P MainPID "$unit" 2>/dev/null)
  text=$(grep -E '^(Seccomp|NoNewPrivs):' "/proc/$pid/status" 2>&1 | tr -s '\t ' ' ')
  grep -qx 'Seccomp: 2' <<<"$text" && grep -qx 'NoNewPrivs: 1' <<<"$text"
  judge $? confine "QEMU ($pid) runs under a seccomp filter, without new privileges" "$(oneline <<<"$text")"
  text=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
  grep -q -- '-sandbox on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny' <<<"$text"
  judge $? confine "QEMU runs in its own sandbox" "$(grep -o -- '-accel [^ ]*\|-sandbox [^ ]*' <<<"$text" | oneline)"

  # Another VM's files, as the agent would make them, and the agent's own.
  decoy=$work/other.vm
  install -d -o "$user" -g "$user" -m 0700 "$decoy" "$decoy/cloudinit"
  for f in disk.qcow2 cloudinit/user-data; do
    install -o "$user" -g "$user" -m 0600 /dev/null "$decoy/$f"
  done
  runuser -u "$user" -- socat "UNIX-LISTEN:$decoy/qmp.sock,fork" /dev/null &
  listener=$!
  waitfor 30 test -S "$decoy/qmp.sock"
  text=$(reach_from_qemu "$pid" "$decoy/disk.qcow2" "$decoy/cloudinit/user-data" "=$decoy/qmp.sock" \
    "$work/vms.yml" "$work/attachments.yml" "$conf" "$hotdisk" "=/run/user/$(uid)/bus" \
    "+$home/images/base.qcow2" "+/etc/passwd" "+$vmdir/disk.qcow2" "$vmdir/cloudinit/user-data" \
    "$home/images/base.qcow2" "=$vmdir/qmp.sock")
  printf '%s\n' "$text" >"$out/confine-reach.txt"
  want="$decoy/disk.qcow2 refused
$decoy/cloudinit/user-data refused
=$decoy/qmp.sock refused
$work/vms.yml refused
$work/attachments.yml refused
$conf refused
$hotdisk refused
=/run/user/$(uid)/bus refused
+$home/images/base.qcow2 refused
+/etc/passwd refused
+$vmdir/disk.qcow2 opens
$vmdir/cloudinit/user-data opens
$home/images/base.qcow2 opens
=$vmdir/qmp.sock opens"
  [ "$text" = "$want" ]
  judge $? confine "from inside its namespaces the account reaches only the VM's own files" \
    "$(oneline <<<"$text")"
  kill "$listener" 2>/dev/null
  rm -rf "$decoy"
  text=$(find "/proc/$pid/fd" -lname "$hotdisk" 2>/dev/null | wc -l)
  check confine "QEMU holds the disk it was handed, which it cannot open by its path" \
    "$text descriptors of $hotdisk" test "$text" -ge 1

  # The exposure of the confined VM's unit against a unit like it without
  # the confinement (the unit of vm.confinement none), and of the agent's.
  runuser -u "$user" -- env XDG_RUNTIME_DIR="/run/user/$(uid)" systemd-run --user -q \
    --unit=exposure-none --slice=vm.slice -p Type=simple -p KillMode=control-group \
    -p CPUAccounting=yes -p MemoryAccounting=yes -p CPUQuota=100% -p MemoryMax=512M \
    -p "WorkingDirectory=$home" sleep 600 >/dev/null 2>&1
  before=$(exposure exposure-none.service)
  uctl stop exposure-none.service >/dev/null 2>&1
  security "$unit.service" >"$out/security-vm.txt"
  security compute.service >"$out/security-agent.txt"
  text="the VM's unit $(exposure "$unit.service") (unconfined ${before:-?}), the agent's unit $(exposure compute.service)"
  awk -v v="$(exposure "$unit.service")" 'BEGIN {exit !(v != "" && v <= 3.0)}'
  judge $? confine "systemd-analyze --user security" "$text"

}

# The confined VM's disk unplugged, once its guest has booted (the guest
# releases the device), and plugged again, its descriptors handed over anew.
replug_checks() {
  local t0
  t0=$(date +%s)
  set_desired "$desired_vm"
  waitfor 120 disk_gone_since "$t0"
  check confine "its disk is unplugged" \
    "$(agent_journal --since "@$t0" | grep -m 1 'id=att-st1' | oneline)" disk_gone_since "$t0"
  t0=$(date +%s)
  set_desired "$desired_vm_disk"
  waitfor 120 disk_plugged_since "$t0"
  check confine "and plugged in again" \
    "$(agent_journal --since "@$t0" | grep -m 1 'id=att-st1' | oneline)" disk_plugged_since "$t0"
  waitfor 120 disk_reported
}

# A VM killed again and again is started again as soon as its QEMU ends, then
# after a wait that doubles; a dropped guest that ignores the power button
# holds up no other VM, and the agent's stop cuts such a wait short.
dying_and_drop_checks() {
  local t0 pid text order
  t0=$(date +%s)
  pid=$(qemu_of "$owner")
  for _ in 1 2 3; do
    kill -9 "$pid"
    waitfor 300 new_qemu "$owner" "$pid"
    pid=$(qemu_of "$owner")
  done
  text=$(agent_journal --since "@$t0" | grep -E 'msg="vm (qemu ended|keeps dying|created|start failed)')
  logged_since "$t0" "msg=\"vm qemu ended\" ownerId=$owner" 3 &&
    logged_since "$t0" "msg=\"vm keeps dying; its start waits\" ownerId=$owner .*shortLives=1 wait=1s" &&
    logged_since "$t0" "msg=\"vm keeps dying; its start waits\" ownerId=$owner .*shortLives=2 wait=2s" &&
    ! logged_since "$t0" 'msg="vm start failed"'
  judge $? dying "3 kills each seen at once; after the 2nd and 3rd (short lives) it waited 1 s, then 2 s" \
    "$(oneline <<<"$text")"
  waitfor 300 reported_done
  check dying "and it is reported DONE again" "$(oneline <<<"$(cat "$received/vms.json")")" reported_done

  t0=$(date +%s)
  set_desired "$(desired_with st2)"
  waitfor 600 new_qemu st2 0
  pause_guest st2
  pid=$(qemu_of st2)
  set_desired "$(desired_with st3)"
  waitfor 600 logged_since "$t0" 'msg="vm created" ownerId=st3'
  pause_guest st3
  order=$(agent_journal --since "@$t0" | grep -E 'ownerId=st[23]' | grep -E 'msg="vm (stopping|created|deleted|did not power down)' | sed 's/.* msg=//')
  # st3 created in the pass that began st2's stop, before that stop ended,
  # while st2's QEMU still ran.
  awk '/"vm stopping" ownerId=st2/ {s=NR} /"vm created" ownerId=st3/ {c=NR} /"vm deleted" ownerId=st2/ {d=NR}
       END {exit !(s && c && (!d || d > c))}' <<<"$order" && [ -d "/proc/$pid" ]
  judge $? drop "a new VM starts while a dropped guest that ignores the button is waited for" \
    "$(oneline <<<"$order")"
  waitfor 300 logged_since "$t0" 'msg="vm deleted" ownerId=st2'
  check drop "that guest's stop ends at its limit, beside the passes" \
    "$(agent_journal --since "@$t0" | grep -E 'ownerId=st2' | grep -E 'power down|deleted' | oneline)" \
    logged_since "$t0" 'msg="vm did not power down in time" ownerId=st2'
  # st3 goes too; its wait is under way when the agent is stopped next.
  set_desired "$desired_vm_disk"
  waitfor 120 logged_since "$t0" 'msg="vm stopping" ownerId=st3'
  echo "$t0" >"$state/drop-at"
}

cgroup_checks() {
  local cg want mem cpu
  cg=$(uctl show -P ControlGroup "$unit" 2>/dev/null)
  want=/user.slice/user-$(uid).slice/$(manager)/vm.slice/$unit.service
  check vm "its cgroup is in vm.slice of the account's manager" "$cg" test "$cg" = "$want"
  mem=$(cat "/sys/fs/cgroup$cg/memory.max" 2>&1)
  cpu=$(cat "/sys/fs/cgroup$cg/cpu.max" 2>&1)
  # 256 MB of guest memory plus 256 MB for QEMU; one core.
  check vm "MemoryMax applied" "memory.max=$mem" test "$mem" = $((512 * 1024 * 1024))
  check vm "CPUQuota applied" "cpu.max=$cpu" test "$cpu" = "100000 100000"
}

kvm_checks() {
  local text rc usable
  text=$(stat -c '%U:%G %a' /dev/kvm 2>&1)
  [ "$text" = "root:kvm 660" ]
  judge $? kvm "/dev/kvm as Debian's udev makes it" "$(ls -l /dev/kvm 2>&1)"
  text=$(runuser -u "$user" -- sh -c ': <>/dev/kvm' 2>&1)
  rc=$?
  check kvm "the account opens /dev/kvm" "rc=$rc $(oneline <<<"$text")" test $rc -eq 0

  kvm_probe
  usable=$?
  write_config "$run/kvm.yaml" kvm
  write_config "$run/tcg.yaml" tcg
  chmod 0644 "$run/kvm.yaml" "$run/tcg.yaml"
  text=$(cd / && runuser -u "$user" -- compute -check-config -config "$run/kvm.yaml" 2>&1)
  rc=$?
  printf '%s\n' "$text" >"$out/check-config-kvm.txt"
  if [ $usable -eq 0 ]; then
    [ $rc -eq 0 ] && grep -qE '^ok +kvm' <<<"$text"
    judge $? kvm "-check-config with accelerator kvm passes, as KVM boots the guest here" \
      "rc=$rc: $(grep -E '^FAIL|kvm' <<<"$text" | oneline)"
  else
    [ $rc -eq 1 ] && grep -qE '^FAIL +kvm' <<<"$text"
    judge $? kvm "-check-config with accelerator kvm FAILs on kvm, as KVM cannot boot the guest here" \
      "rc=$rc: $(grep -E '^FAIL|kvm' <<<"$text" | oneline)"
  fi
  text=$(cd / && runuser -u "$user" -- compute -check-config -config "$run/tcg.yaml" 2>&1)
  rc=$?
  printf '%s\n' "$text" >"$out/check-config-tcg.txt"
  check kvm "-check-config with accelerator tcg passes" \
    "rc=$rc: $(grep -E '^FAIL|kvm' <<<"$text" | oneline)" test $rc -eq 0
}

# Whether KVM boots the test guest in this VM: the guest image under a QEMU
# with KVM, until its boot marker, an error or the bound. Status 0: it boots.
kvm_probe() {
  local flags qemu t0 verdict=1 text
  flags=$(grep -m 1 -owE 'vmx|svm' /proc/cpuinfo)
  qemu-img create -q -f qcow2 -F qcow2 -b "$in/base.qcow2" "$run/kvm-probe.qcow2"
  : >"$run/kvm-probe.console"
  t0=$(date +%s)
  qemu-system-x86_64 -accel kvm -cpu host -m 256 -smp 1 -nodefaults -no-user-config \
    -display none -serial "file:$run/kvm-probe.console" \
    -drive "if=virtio,file=$run/kvm-probe.qcow2,format=qcow2" >"$run/kvm-probe.log" 2>&1 &
  qemu=$!
  kvm_probe_ended() {
    grep -aq 'guest: boot finished' "$run/kvm-probe.console" || ! kill -0 "$qemu" 2>/dev/null ||
      grep -q 'KVM internal error\|emulation failure' "$run/kvm-probe.log"
  }
  waitfor 150 kvm_probe_ended
  grep -aq 'guest: boot finished' "$run/kvm-probe.console" && verdict=0
  kill "$qemu" 2>/dev/null
  wait "$qemu" 2>/dev/null
  text="$( (grep -a '^guest: boot finished' "$run/kvm-probe.console"; head -n 2 "$run/kvm-probe.log") | oneline)"
  cp "$run/kvm-probe.log" "$out/kvm-probe.log" 2>/dev/null
  ok kvm "what KVM does here: CPU flag ${flags:-none}; the guest under -accel kvm $(
    [ $verdict -eq 0 ] && echo booted || echo 'did not boot') in $(($(date +%s) - t0))s (${text:-no output})"
  return $verdict
}

# Every command of docs/operations.md's shell blocks that an operator runs on
# the host, as written; the stop runs in the reboot step.
guide_commands() {
  local line cmd comment as rc text limit n=0
  if [ ! -f "$in/operations.md" ]; then
    fail guide "no operations.md in $in"
    return
  fi
  awk '/^```sh/ {inblock = 1; next} /^```/ {inblock = 0} inblock' "$in/operations.md" |
    grep -E '^(sudo|runuser|systemctl|journalctl|loginctl|compute) ' >"$state/guide-commands"
  while IFS= read -r line; do
    n=$((n + 1))
    cmd=${line%%[[:space:]]#*}
    cmd=${cmd%"${cmd##*[![:space:]]}"}
    comment=$(sed -n 's/^[^#]*#[[:space:]]*//p' <<<"$line")
    if [[ "$cmd" == *" stop compute"* ]]; then
      echo "$cmd" >"$state/guide-stop"
      note "guide: '$cmd' runs in the reboot step"
      continue
    fi
    # The guide's example VM is ours here.
    cmd=$(sed -E "s/vm-[A-Za-z0-9_.-]+\.service/$unit.service/g" <<<"$cmd")
    # A command that follows the journal runs until its time limit.
    limit=120
    [[ " $cmd " == *" -f "* ]] && limit=20
    as=root
    if [[ "$comment" == *"as the account"* ]]; then
      as=$user
      text=$(cd / && timeout "$limit" runuser -u "$user" -- bash -c "$cmd" </dev/null 2>&1)
    else
      text=$(cd / && timeout "$limit" bash -c "$cmd" </dev/null 2>&1)
    fi
    rc=$?
    printf '$ %s   (as %s, rc=%s)\n%s\n\n' "$cmd" "$as" "$rc" "$text" >>"$out/guide.txt"
    guide_verdict "$cmd" "$as" "$rc" "$text"
  done <"$state/guide-commands"
  [ $n -gt 0 ] || fail guide "no command found in operations.md"
}

# guide_verdict CMD AS RC OUTPUT: what the command must show.
guide_verdict() {
  local cmd=$1 rc=$3 text=$4 what="'$1' as $2" ran=1
  # Exit 0, or stopped by the time limit while following.
  [ "$rc" -eq 0 ] && ran=0
  [[ " $cmd " == *" -f "* ]] && [ "$rc" -eq 124 ] && ran=0
  case "$cmd" in
  journalctl*"-p "* | journalctl*"--priority"*)
    [ $ran -eq 0 ] && ! grep -q 'level=INFO' <<<"$text"
    judge $? guide "$what shows no INFO line" \
      "rc=$rc, $(grep -c 'msg=' <<<"$text") agent lines: $(grep -m 1 'msg=' <<<"$text" | oneline)"
    ;;
  journalctl*"$unit"*)
    # QEMU writes nothing while it runs well; after the reboot its lines
    # from the first boot are there (see second_boot).
    check guide "$what exits 0" "rc=$rc: $(tail -n 2 <<<"$text" | oneline)" test $ran -eq 0
    ;;
  journalctl*)
    [ $ran -eq 0 ] && grep -q 'msg=' <<<"$text"
    judge $? guide "$what shows the agent's lines" \
      "rc=$rc, $(grep -c 'msg=' <<<"$text") agent lines: $( (grep 'msg=' <<<"$text" || head -n 2 <<<"$text") | tail -n 1 | oneline)"
    ;;
  *-check-config*)
    check guide "$what passes" "rc=$rc: $( (grep '^FAIL' <<<"$text" || tail -n 2 <<<"$text") | oneline)" \
      test "$rc" -eq 0
    ;;
  *" status compute"*)
    [ "$rc" -eq 0 ] && grep -q 'Active: active (running)' <<<"$text"
    judge $? guide "$what shows it running" "rc=$rc: $(grep -m 1 'Active:' <<<"$text" | oneline)"
    ;;
  *" enable "*"compute"* | *" restart compute"* | *" start compute"*)
    waitfor 180 agent_active
    [ "$rc" -eq 0 ] && agent_active
    judge $? guide "$what leaves the agent active" \
      "rc=$rc $(oneline <<<"$text") $(uctl show -p ActiveState -p UnitFileState compute 2>&1 | oneline)"
    ;;
  *list-units*)
    [ "$rc" -eq 0 ] && grep -q "$unit.service" <<<"$text"
    judge $? guide "$what lists $unit" "rc=$rc: $(grep -m 1 "$unit" <<<"$text" | oneline)"
    ;;
  *)
    check guide "$what exits 0" "rc=$rc: $(head -n 3 <<<"$text" | oneline)" test "$rc" -eq 0
    ;;
  esac
}

# ==============================================================================
# Second boot: the agent and the VM came back; the stop; the package's life.
# ==============================================================================
second_boot() {
  local text rc ino old pid exe qemu line t n

  ok boot "boot $boots: back after the reboot, PID 1 is $(readlink /proc/1/exe)"
  start_cpl

  # --- everything back, with nobody logged in --------------------------------------------
  text=$(loginctl list-sessions --no-legend 2>&1)
  check reboot "nobody logged in" "sessions: ${text:-none}" test -z "$text"
  waitfor 300 agent_active
  check reboot "the agent is back" "$(uctl show -p ActiveState -p MainPID compute 2>&1 | oneline)" \
    agent_active
  waitfor "$(vm_wait)" reported_done
  check reboot "the VM is reported DONE again" "$(oneline <"$received/vms.json" 2>/dev/null)" \
    reported_done
  check reboot "$unit runs again" "$(uctl show -p ActiveState -p MainPID "$unit" 2>&1 | oneline)" \
    vm_active
  ino=$(stat -c %i "$vmdir/disk.qcow2" 2>/dev/null)
  check reboot "on the same disk" \
    "disk.qcow2 inode before $(cat "$state/disk-inode"), now ${ino:-none}" \
    test "${ino:-x}" = "$(cat "$state/disk-inode")"
  text=$(vm_journal -b -1 --since "@$(cat "$state/reboot-at" 2>/dev/null || echo 0)")
  check reboot "at the reboot the guest powered down before the manager ended QEMU" \
    "$(grep -E 'SHUTDOWN|terminating' <<<"$text" | oneline)" powered_down_in "$text"
  text=$(agent_journal -b -1 | grep 'msg="vm console')
  check reboot "the console keeper ran without a complaint in the first boot" \
    "$(oneline <<<"${text:-none}")" test -z "$text"
  text=$(agent_journal -b 0 | grep -m 1 'msg="overlay disk reused"')
  check reboot "INFO overlay disk reused" "$(oneline <<<"$text")" test -n "$text"
  text=$(agent_journal -b 0 | grep -m 1 'msg="vm not running; starting it again"')
  check reboot "WARN vm not running; starting it again" "$(oneline <<<"$text")" test -n "$text"
  t=$(cat "$state/reboot-at" 2>/dev/null || echo 0)
  waitfor 120 disk_plugged_since "$t"
  check reboot "its disk is plugged in again" \
    "$(agent_journal -b 0 | grep 'id=att-st1' | grep -m 2 -E 'attachment (waits|created)' | oneline)" \
    disk_plugged_since "$t"
  # The control plane of this test starts after the agent at this boot: the
  # agent's first GETs may be refused.
  text="$(agent_journal -b 0 | grep 'level=ERROR' | grep -v 'msg="[a-z]* sync: get failed"')"
  n=$(metric compute_disk_attach_failures_total)
  [ -z "$text" ] && [ "${n:-x}" = 0 ]
  judge $? reboot "no ERROR from the agent but refused GETs, and no attach failure counted" \
    "attach failures ${n:-absent}; $(oneline <<<"${text:-no ERROR}")"

  # The guide's warnings-only journal command shows that WARN.
  line=$(grep -E '^journalctl .*(-p |--priority)' "$state/guide-commands" 2>/dev/null |
    head -n 1 | sed 's/[[:space:]]\+#.*$//')
  if [ -n "$line" ]; then
    text=$(cd / && timeout 20 bash -c "$line" </dev/null 2>&1)
    grep -q 'vm not running; starting it again' <<<"$text"
    judge $? reboot "the guide's '$line' shows that WARN" \
      "$(grep -c 'msg=' <<<"$text") agent lines; the WARN's journal fields: $(
        agent_journal -b 0 -o verbose --grep 'vm not running' | grep -m 2 -E '^ +(PRIORITY|SYSLOG_IDENTIFIER)=' | oneline)"
  fi
  # The guide's journal of one VM: its QEMU's last words of the first boot.
  line=$(grep -E '^journalctl .*vm-[A-Za-z0-9_.-]+\.service' "$state/guide-commands" 2>/dev/null |
    head -n 1 | sed -E "s/[[:space:]]+#.*$//; s/vm-[A-Za-z0-9_.-]+\.service/$unit.service/g")
  if [ -n "$line" ]; then
    text=$(cd / && timeout 20 bash -c "$line" </dev/null 2>&1)
    check reboot "the guide's '$line' shows the lines of its QEMU's stops" \
      "$(grep -m 1 'SHUTDOWN' <<<"$text" | oneline)" grep -q '"event": "SHUTDOWN"' <<<"$text"
  fi

  dying_and_drop_checks

  # The guide's stop: the agent stops, the VM stays.
  line=$(cat "$state/guide-stop" 2>/dev/null)
  line=${line:-systemctl --user -M $user@ stop compute}
  qemu=$(uctl show -P MainPID "$unit" 2>/dev/null)
  text=$(cd / && timeout 900 bash -c "$line" 2>&1)
  rc=$?
  check stop "'$line' exits 0" "rc=$rc $(oneline <<<"$text")" test $rc -eq 0
  pid=$(pgrep -x compute | tr '\n' ' ')
  ! agent_active && [ -z "$pid" ]
  judge $? stop "the agent is stopped" \
    "compute processes: ${pid:-none}; $(uctl show -p ActiveState compute 2>&1 | oneline)"
  check stop "$unit still runs" "$(uctl show -p ActiveState -p MainPID "$unit" 2>&1 | oneline)" \
    vm_active
  t=$(cat "$state/drop-at" 2>/dev/null || echo 0)
  text=$(agent_journal --since "@$t" | grep -E 'ownerId=st3' | grep -E 'cut short|deleted')
  grep -q 'msg="vm power-down cut short; the agent is stopping" ownerId=st3' <<<"$text" &&
    grep -q 'msg="vm deleted" ownerId=st3' <<<"$text"
  judge $? stop "the stop cut the dropped guest's power-down wait short and its VM went" \
    "$(oneline <<<"$text")"
  exe=$(readlink "/proc/$qemu/exe" 2>&1)
  check stop "its QEMU still runs" "pid $qemu: $exe" test "$exe" = /usr/bin/qemu-system-x86_64

  # --- the package's life cycle --------------------------------------------------------
  uctl start compute >/dev/null 2>&1
  waitfor 180 agent_active
  note "agent started again: $(uctl show -p ActiveState -p MainPID compute 2>&1 | oneline)"

  apt remove remove compute
  rc=$?
  pid=$(pgrep -x compute | tr '\n' ' ')
  check package "apt-get remove compute exits 0" \
    "rc=$rc: $(tail -n 1 "$out/apt-remove.log" | oneline)" test $rc -eq 0
  check package "remove stops the agent" \
    "compute processes: ${pid:-none}; $(uctl show -p ActiveState compute 2>&1 | oneline)" \
    test -z "$pid"
  note "after the remove, $unit is $(uctl is-active "$unit" 2>&1)"

  apt reinstall install "./$(basename "$deb")"
  rc=$?
  check package "reinstall exits 0" "rc=$rc: $(tail -n 1 "$out/apt-reinstall.log" | oneline)" \
    test $rc -eq 0
  waitfor 180 agent_active
  check package "after the reinstall the agent runs" \
    "$(uctl show -p ActiveState -p MainPID compute 2>&1 | oneline)" agent_active
  if ! agent_active; then
    uctl start compute >/dev/null 2>&1
    waitfor 180 agent_active
    note "started by hand for the upgrade: $(uctl is-active compute 2>&1)"
  fi

  old=$(agent_pid)
  apt upgrade install "./$(basename "$upgrade")"
  rc=$?
  check package "upgrade to $(dpkg-deb -f "$upgrade" Version) exits 0" \
    "rc=$rc: $(tail -n 1 "$out/apt-upgrade.log" | oneline)" test $rc -eq 0
  waitfor 180 agent_restarted "$old"
  check package "the upgrade restarts the agent" "MainPID $old -> $(agent_pid)" \
    agent_restarted "$old"
  exe=$(readlink "/proc/$(agent_pid)/exe" 2>&1)
  check package "on the new binary" "exe: $exe; installed: $(dpkg-query -W compute 2>&1 | oneline)" \
    test "$exe" = /usr/bin/compute

  qemu=$(uctl show -P MainPID "$unit" 2>/dev/null)
  apt purge purge compute
  rc=$?
  text=$(cat "$out/apt-purge.log")
  check package "apt-get purge compute exits 0" "rc=$rc" test $rc -eq 0
  grep -qi 'linger' <<<"$text"
  judge $? package "purge says it ends the lingering and with it the VMs" \
    "$(grep -iE 'linger|vms?\b' <<<"$text" | grep -vE '^(Removing|Purging|Reading|Building)' | oneline)"
  [ ! -e "/var/lib/systemd/linger/$user" ] && ! lingers
  judge $? package "lingering ended" \
    "linger dir: $(ls /var/lib/systemd/linger/ 2>&1 | oneline); Linger=$(loginctl show-user "$user" -P Linger 2>&1 | oneline)"
  waitfor 180 manager_stopped_with "$qemu"
  check package "the account's manager and its VM stopped" \
    "$(manager): $(systemctl is-active "$(manager)" 2>&1); QEMU pid ${qemu:-?}: $(
      readlink "/proc/${qemu:-0}/exe" 2>/dev/null || echo gone)" manager_stopped_with "$qemu"
  check package "the configuration is removed" "$(ls -la /etc/compute 2>&1 | oneline)" \
    test ! -e "$conf"
  check package "the account stays" "$(id "$user" 2>&1)" getent passwd "$user"
  check package "/var/lib/compute stays" "$(ls "$home" 2>&1 | oneline)" test -d "$home/images"

  # --- the manager's complaint about notifications ---------------------------------------
  text=$(journalctl --no-pager -q | grep 'reception only permitted for main PID')
  check journal "no 'reception only permitted for main PID' in any boot" \
    "$(grep -c . <<<"$text") lines: $(head -n 2 <<<"$text" | oneline)" test -z "$text"

  finish 0
}

note "boot $boots, phase $phase"
if [ "$boots" -gt 3 ]; then
  fail boot "boot $boots: the test should have ended by now"
  finish 1
fi
case "$phase" in
first) first_boot ;;
second) second_boot ;;
esac
finish 1
