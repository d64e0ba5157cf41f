#!/usr/bin/env bash
# Builds the Debian 12 machine the system test boots: a root file system whose
# PID 1 is systemd, made by mmdebstrap from this machine's apt sources, with
# Debian's cloud kernel and the packages named on the command line (what the
# package under test and the development control plane need: the VM has no
# network). Nothing prebuilt is downloaded and nothing is mounted: the tree
# becomes an ext4 image through `mke2fs -d`.
#
# Usage: build-image.sh OUTDIR PACKAGE...
#
# Writes OUTDIR/root.img (raw ext4, sparse), OUTDIR/vmlinuz, OUTDIR/initrd.img
# and OUTDIR/packages (every package of the image with its version). The
# machine runs system-test.service at every boot: a oneshot unit after
# multi-user.target that runs /srv/io/in/run.sh from the second disk.
#
# Cached: OUTDIR/key holds a hash of this script, the package list and the
# version of every package apt would install for it; while it matches,
# nothing is built.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OUTDIR PACKAGE..." >&2
  exit 2
fi
outDir=$1
shift
mkdir -p "$outDir"
outDir=$(cd "$outDir" && pwd)

suite=bookworm
mirrors=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)
# What makes a host with systemd as PID 1, a bus per user and a lingering
# user manager; the cloud kernel boots from virtio disks.
base=(systemd-sysv dbus dbus-user-session libpam-systemd udev kmod
  linux-image-cloud-amd64 initramfs-tools e2fsprogs procps sudo passwd)
mapfile -t packages < <(printf '%s\n' "${base[@]}" "$@" | LC_ALL=C sort -u)

# The versions apt would install: the whole closure, as if nothing were
# installed, plus the essential set that mmdebstrap always installs.
mapfile -t essential < <(dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}')
closure=$(apt-get -s -o Dir::State::status=/dev/null -o APT::Install-Recommends=false \
  install apt "${essential[@]}" "${packages[@]}" 2>&1 |
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1 \2/p' | LC_ALL=C sort)
if [ -z "$closure" ]; then
  echo "build-image: apt cannot resolve the package list:" >&2
  apt-get -s -o Dir::State::status=/dev/null install "${packages[@]}" >&2 || true
  exit 1
fi
key=$( {
  sha256sum <"${BASH_SOURCE[0]}"
  printf '%s\n' "${mirrors[@]}" "${packages[@]}"
  printf '%s\n' "$closure"
} | sha256sum | cut -d' ' -f1)

if [ -f "$outDir/key" ] && [ "$(cat "$outDir/key")" = "$key" ] &&
  [ -f "$outDir/root.img" ] && [ -f "$outDir/vmlinuz" ] && [ -f "$outDir/initrd.img" ]; then
  echo "build-image: cached ($key)"
  exit 0
fi

for tool in mmdebstrap mke2fs; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-image: $tool not found on PATH (tools/install-deps.sh installs it)" >&2
    exit 1
  fi
done

rm -f "$outDir/key"
scratch=$(mktemp -d "$outDir/build.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree

echo "build-image: ${#packages[@]} packages asked, $(wc -l <<<"$closure") with their dependencies"
# mmdebstrap keeps every service from starting while it installs (policy-rc.d)
# and leaves this machine's /sys alone.
mmdebstrap --variant=apt --mode=root --format=directory \
  --include="$(IFS=,; echo "${packages[*]}")" \
  --skip=chroot/mount/sys \
  --aptopt='Acquire::Languages "none"' \
  --aptopt='APT::Sandbox::User "root"' \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  "$suite" "$tree" "${mirrors[@]}"

# --- the machine's own settings ----------------------------------------------
echo systest >"$tree/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 systest\n' >"$tree/etc/hosts"
cat >"$tree/etc/fstab" <<'EOF'
/dev/vda  /        ext4  rw,errors=remount-ro  0 1
/dev/vdb  /srv/io  ext4  rw,nofail             0 2
EOF
mkdir -p "$tree/srv/io"
# One machine ID for every boot, so the journal of the first boot is still
# this machine's after the reboot. The journal is kept on disk.
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$tree/etc/machine-id"
echo >>"$tree/etc/machine-id"
mkdir -p "$tree/var/log/journal"
# No network: apt's daily timers could only take the package lock at boot,
# under the test's own apt-get.
for timer in apt-daily.timer apt-daily-upgrade.timer; do
  ln -sf /dev/null "$tree/etc/systemd/system/$timer"
done

cat >"$tree/etc/systemd/system/system-test.service" <<'EOF'
[Unit]
Description=compute system test
After=multi-user.target
RequiresMountsFor=/srv/io
ConditionPathExists=/srv/io/in/run.sh

[Service]
Type=oneshot
ExecStart=/bin/bash /srv/io/in/run.sh
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$tree/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/system-test.service \
  "$tree/etc/systemd/system/multi-user.target.wants/system-test.service"

# --- boot files and the disk image ---------------------------------------------
kernel=$(find "$tree/boot" -maxdepth 1 -name 'vmlinuz-*' | sort | tail -n 1)
initrd=$(find "$tree/boot" -maxdepth 1 -name 'initrd.img-*' | sort | tail -n 1)
if [ -z "$kernel" ] || [ -z "$initrd" ]; then
  echo "build-image: no kernel or initramfs in the tree's /boot" >&2
  exit 1
fi
cp "$kernel" "$scratch/vmlinuz"
cp "$initrd" "$scratch/initrd.img"
dpkg-query --admindir="$tree/var/lib/dpkg" -W -f='${Package} ${Version}\n' >"$scratch/packages"

truncate -s 4G "$scratch/root.img"
mke2fs -q -t ext4 -L root -d "$tree" "$scratch/root.img"

# The image first, then the key: an interrupted build is never taken as done.
for f in root.img vmlinuz initrd.img packages; do
  mv "$scratch/$f" "$outDir/$f"
done
echo "$key" >"$outDir/key"
echo "build-image: wrote $outDir/root.img ($(du -h "$outDir/root.img" | cut -f1) used)"
