#!/usr/bin/env bash
# The package on a real service manager: boots a Debian 12 VM whose PID 1 is
# systemd (QEMU emulating, no KVM needed), installs the package of this tree
# in it and checks, from inside, what an operator checks on a real host: the
# account and its lingering manager, the agent under it, a VM of the
# development control plane as a transient unit with its limits, the commands
# of docs/operations.md, a drop, a reboot, the stop, and the package's
# removal, reinstallation, upgrade and purge (test/system/in-vm.sh).
#
# Usage: system_test.sh SOURCE_DIR BUILD_DIR CPL_DEV COMPUTE
#   CPL_DEV   the development control plane that runs inside the VM
#   COMPUTE   the agent as built here: the libraries it links go into the image
#
# Prints one line per check ("ok   12s install: ..." or "FAIL ..."), then the
# table of every step with the total time. Everything of the last run stays in
# BUILD_DIR/system-test/run: the serial console, and in out/ what the VM wrote
# (its journal of every boot as journal.txt and journal.export, the output of
# each apt-get and of the guide's commands).
#
# Cached: the VM image (build-image.sh, keyed on that script, the package list
# and the versions apt would install) outside the tree, in
# SYSTEM_TEST_CACHE (default $XDG_CACHE_HOME/compute/system-test, else
# ~/.cache/compute/system-test), so that every clone on this machine finds it;
# the package (keyed on the contents of the files git knows or would add) in
# BUILD_DIR/system-test. SYSTEM_TEST_BUDGET (seconds, default 2900) bounds the
# whole run; the VM is stopped when it runs out.
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR CPL_DEV COMPUTE" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: building the VM image and the package needs root"
  exit 77
fi
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cpldev=$3
compute=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
budget=${SYSTEM_TEST_BUDGET:-2900}
start=$(date +%s)

work=$build/system-test
run=$work/run
mkdir -p "$work"

# One run at a time on this host, whichever build directory it comes from.
lockdir=/run/lock
[ -d "$lockdir" ] || lockdir=/var/lock
exec 9>"$lockdir/compute-system-test.lock"
if ! flock -w 3600 9; then
  echo "FAIL: another system test held the lock for an hour"
  exit 1
fi

# What this run started ends with it, also when it is stopped.
qemu=""
deb_pid=""
# shellcheck disable=SC2317 # called by the trap
stop_children() {
  for pid in $qemu $deb_pid; do kill "$pid" 2>/dev/null; done
}
trap stop_children EXIT
trap 'exit 1' INT TERM

rm -rf "$run"
mkdir -p "$run"
steps=$run/steps.txt
: >"$steps"

elapsed() { echo $(($(date +%s) - start)); }
report() { # LEVEL STEP TEXT
  local line
  line=$(printf '%-4s %5ss %s: %s' "$1" "$(elapsed)" "$2" "$3")
  echo "$line"
  printf '%s\n' "$line" >>"$steps"
}
ok() { report ok "$1" "$2"; }
fail() { report FAIL "$1" "$2"; }

# The table of every step, the total time and the verdict; the exit status.
conclude() {
  local failed
  failed=$(grep -c '^FAIL' "$steps")
  echo
  echo "=== system test: every step ==="
  cat "$steps"
  echo "=== total $(elapsed)s: $(grep -c '^ok' "$steps") ok, $failed FAIL ==="
  if [ -f "$run/out/journal.txt" ]; then
    echo "the VM's journal of every boot: $run/out/journal.txt (export format: $run/out/journal.export)"
  fi
  echo "serial console: $run/console.log; the VM's other output: $run/out/"
  [ "$failed" -eq 0 ]
  exit $?
}

# --- what the run needs ------------------------------------------------------------
missing=()
for tool in mmdebstrap mke2fs debugfs qemu-system-x86_64 qemu-img dpkg-deb dpkg-buildpackage ldd git; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  fail setup "not on PATH: ${missing[*]} (tools/install-deps.sh installs them)"
  conclude
fi
guest=$build/guest/linux-guest.qcow2
for f in "$cpldev" "$compute" "$guest"; do
  if [ ! -f "$f" ]; then
    fail setup "$f is missing: build first"
    conclude
  fi
done

# The packages that hold the libraries a binary links.
library_packages() { # BINARY
  local lib p pkg
  ldd "$1" | awk '/=> \// {print $3}' | while read -r lib; do
    pkg=""
    for p in "$lib" "${lib#/usr}" "/usr$lib" "$(readlink -f "$lib")"; do
      pkg=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1)
      [ -n "$pkg" ] && break
    done
    if [ -n "$pkg" ]; then echo "$pkg"; else echo "library_packages: no package holds $lib" >&2; fi
  done
}

# Package names of a Depends field: versions and alternatives dropped.
depends_names() {
  tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^\$' | grep -v '^$'
}

# --- the package, cached on the tree's contents -------------------------------------
version=$("$src/tools/deb-version.sh" "$src") || {
  fail deb "tools/deb-version.sh failed"
  conclude
}
tree_key=$("$src/tools/tree-key.sh" "$src")
debdir=$work/deb
deb=$debdir/compute_${version}_amd64.deb
deb_t0=0
# The package test of this build leaves the package it built there too.
if [ -f "$deb" ] && [ "$(cat "$debdir/key" 2>/dev/null)" = "$tree_key" ]; then
  ok deb "$(basename "$deb") cached (tree $tree_key)"
else
  rm -rf "$debdir"
  mkdir -p "$debdir"
  echo "building $(basename "$deb") (log: $run/deb-build.log)"
  deb_t0=$(date +%s)
  JOBS=${JOBS:-2} "$src/tools/build-deb.sh" "$src" "$debdir" >"$run/deb-build.log" 2>&1 9>&- &
  deb_pid=$!
fi

# --- the VM image, built meanwhile -------------------------------------------------------
# What the package names in debian/control and the libraries the agent and the
# control plane link; checked against the package's own Depends below.
mapfile -t image_packages < <(
  {
    awk '/^Package: compute$/ {p = 1} p && /^Depends:/ {d = 1; sub(/^Depends:/, ""); print; next}
      d && /^[ \t]/ {print; next} d {exit}' "$src/debian/control" | depends_names
    library_packages "$compute"
    library_packages "$cpldev"
  } | LC_ALL=C sort -u)
# Built by root, under the lock above; a cache that cannot be made falls back to
# the build tree.
cache=${SYSTEM_TEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/compute/system-test}
if ! mkdir -p "$cache" 2>/dev/null; then
  echo "cannot make the image cache $cache: keeping the image in $work"
  cache=$work
fi
image=$cache/image
t=$(date +%s)
if "$here/build-image.sh" "$image" "${image_packages[@]}" >"$run/image-build.log" 2>&1; then
  ok image "$(tail -n 1 "$run/image-build.log") in $(($(date +%s) - t))s"
else
  fail image "build-image.sh failed: $(tail -n 3 "$run/image-build.log" | tr '\n' ' ')"
fi

if [ -n "$deb_pid" ]; then
  wait "$deb_pid"
  deb_rc=$?
  deb_pid=""
  if [ $deb_rc -eq 0 ] && [ -f "$deb" ]; then
    echo "$tree_key" >"$debdir/key"
    ok deb "built $(basename "$deb") in $(($(date +%s) - deb_t0))s, beside the image (tree $tree_key)"
  else
    tail -n 40 "$run/deb-build.log"
    fail deb "tools/build-deb.sh failed (log: $run/deb-build.log)"
  fi
fi
if grep -q '^FAIL' "$steps"; then conclude; fi

# Every package the .deb depends on must be in the image (the VM has no
# network); a dependency the image lacks rebuilds it with that one.
mapfile -t lacking < <(dpkg-deb -f "$deb" Depends | depends_names | LC_ALL=C sort -u |
  while read -r p; do awk -v p="$p" '$1 == p {f = 1} END {exit !f}' "$image/packages" || echo "$p"; done)
if [ ${#lacking[@]} -ne 0 ]; then
  echo "the image lacks ${lacking[*]}: building it again with them"
  if ! "$here/build-image.sh" "$image" "${image_packages[@]}" "${lacking[@]}" >"$run/image-build.log" 2>&1; then
    fail image "build-image.sh failed: $(tail -n 3 "$run/image-build.log" | tr '\n' ' ')"
    conclude
  fi
fi
ok image "holds every package $(basename "$deb") depends on ($(dpkg-deb -f "$deb" Depends | depends_names | wc -l) names)"

# --- what goes into the VM ---------------------------------------------------------------
# The upgrade: the same package with a higher version, nothing rebuilt.
io=$run/io
mkdir -p "$io/in/debs" "$io/out"
cp "$deb" "$io/in/debs/"
up_version="${version}+systemtest1"
dpkg-deb -R "$deb" "$run/upgrade-tree"
sed -i "s/^Version: .*/Version: $up_version/" "$run/upgrade-tree/DEBIAN/control"
if ! dpkg-deb --root-owner-group -b "$run/upgrade-tree" "$io/in/debs/compute_${up_version}_amd64.deb" \
  >/dev/null; then
  fail deb "the upgrade package $up_version could not be built"
  conclude
fi
rm -rf "$run/upgrade-tree"
install -m 0755 "$here/in-vm.sh" "$io/in/run.sh"
install -m 0755 "$cpldev" "$io/in/cpl-dev"
cp "$guest" "$io/in/base.qcow2"
cp "$src/docs/operations.md" "$io/in/operations.md"
echo "$start" >"$io/in/start-epoch"
truncate -s 1G "$run/io.img"
mke2fs -q -t ext4 -L io -d "$io" "$run/io.img"
rm -rf "$io"
qemu-img create -q -f qcow2 -F raw -b "$image/root.img" "$run/root.qcow2"
ok prepare "packages $version and $up_version, cpl-dev, the guest image and the guide on the second disk"

# --- the VM ----------------------------------------------------------------------
bound=$((budget - $(elapsed) - 60))
echo "booting the VM (at most ${bound}s; console: $run/console.log)"
: >"$run/console.log"
t=$(date +%s)
# The bound is a time limit, not a pause: it ends a VM that hangs. Nothing
# started here keeps the lock.
timeout --signal=TERM "$bound" qemu-system-x86_64 -accel tcg,thread=multi -cpu max -m 3072 \
  -smp 2 -nic none -no-user-config -display none -monitor none \
  -serial "file:$run/console.log" \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 mitigations=off loglevel=4" \
  -drive "if=virtio,file=$run/root.qcow2,format=qcow2" \
  -drive "if=virtio,file=$run/io.img,format=raw" \
  -device virtio-rng-pci >"$run/qemu.log" 2>&1 9>&- &
qemu=$!
# The test's own lines as the VM prints them.
tail -n +1 -F --pid="$qemu" "$run/console.log" 2>/dev/null 9>&- |
  sed -u -n 's/\r//g; s/^.*system-test: /  vm: /p' 9>&- &
follower=$!
wait "$qemu"
qrc=$?
qemu=""
wait "$follower" 2>/dev/null
vm_seconds=$(($(date +%s) - t))

# What the VM wrote, read without mounting.
debugfs -R "rdump /out $run" "$run/io.img" >"$run/debugfs.log" 2>&1
if [ -f "$run/out/steps.txt" ]; then cat "$run/out/steps.txt" >>"$steps"; fi
# A VM stopped before it wrote its journal out: the journal from its disk.
if [ ! -f "$run/out/journal.txt" ]; then
  mkdir -p "$run/out"
  if qemu-img convert -O raw "$run/root.qcow2" "$run/root.raw" &&
    debugfs -R "rdump /var/log/journal $run/out" "$run/root.raw" >>"$run/debugfs.log" 2>&1; then
    journalctl --no-pager -o short-precise -D "$run/out/journal" >"$run/out/journal.txt" 2>&1
  fi
  rm -f "$run/root.raw"
fi
if [ -f "$run/out/done" ]; then
  ok vm "QEMU exited $qrc after ${vm_seconds}s: the in-VM test ran to its end"
else
  [ $qrc -eq 124 ] && qrc="124: stopped at the bound of ${bound}s"
  fail vm "QEMU exited $qrc after ${vm_seconds}s, before the in-VM test ended ($(tail -n 2 "$run/qemu.log" | tr '\n' ' '))"
fi
conclude
