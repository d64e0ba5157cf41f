#!/usr/bin/env bash
# Builds OUTDIR/linux-guest.qcow2: a disk that boots a small Linux guest for
# the end-to-end tests and the demo. Made from Debian's cloud kernel and
# busybox-static packages, downloaded (never installed) into a scratch
# directory: a FAT image booted by syslinux, holding the kernel and an
# initramfs whose /init (tools/guest/init) reports on the serial console.
#
# Usage: build-guest.sh OUTDIR
#
# Cached: OUTDIR/linux-guest.stamp records this script's and /init's hashes
# and the package versions; when they still hold, nothing is done. Package
# versions can only change with apt's lists, so while the lists are older than
# the stamp not even apt is asked.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
outDir=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
image=$outDir/linux-guest.qcow2
stamp=$outDir/linux-guest.stamp

kernelMeta=linux-image-cloud-amd64
cmdline="console=ttyS0 quiet loglevel=3 mitigations=off nokaslr tsc=reliable no_timer_check 8250.nr_uarts=1"
# Drivers for the VM's devices: virtio disks (the seed too), virtio network,
# the seed's ISO 9660 file system and the ACPI power button as an input event.
modules=(virtio_pci virtio_blk virtio_net isofs button evdev)

hashes="script $(sha256sum <"$here/build-guest.sh" | cut -d' ' -f1)
init $(sha256sum <"$here/init" | cut -d' ' -f1)"

mkdir -p "$outDir"

aptLists="" # apt's lists directory, set by apt-config
eval "$(apt-config shell aptLists Dir::State::lists/d)"
if [ -f "$image" ] && [ -f "$stamp" ] && [ "$(head -n 2 "$stamp")" = "$hashes" ] &&
  [ -z "$(find "$aptLists" -maxdepth 1 -newer "$stamp" -print -quit)" ]; then
  exit 0
fi

# The candidate versions apt would download, in one question (apt takes
# seconds to load its lists). The kernel meta package names the exact kernel
# package and version it depends on.
records=$({ apt-cache show --no-all-versions "$kernelMeta" busybox-static 2>/dev/null || true; })
packageField() { # PACKAGE FIELD: the field of the package's record
  awk -v p="$1" -v f="$2: " '/^Package: /{pkg = $2}
    pkg == p && index($0, f) == 1 {print substr($0, length(f) + 1); exit}' <<<"$records"
}
kernelDepends=$(packageField "$kernelMeta" Depends)
kernelPackage=$(sed -n 's/^\(linux-image-[^ ,]*-cloud-amd64\) (= \([^)]*\)).*/\1/p' <<<"$kernelDepends")
kernelVersion=$(sed -n 's/^\(linux-image-[^ ,]*-cloud-amd64\) (= \([^)]*\)).*/\2/p' <<<"$kernelDepends")
busyboxVersion=$(packageField busybox-static Version)
if [ -z "$kernelPackage" ] || [ -z "$kernelVersion" ] || [ -z "$busyboxVersion" ]; then
  echo "build-guest: apt knows no $kernelMeta with its kernel, or no busybox-static" \
    "(run apt-get update?)" >&2
  exit 1
fi
inputs="$hashes
kernel $kernelPackage $kernelVersion
busybox $busyboxVersion"
if [ -f "$image" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs" ]; then
  touch "$stamp"
  exit 0
fi

for tool in apt-get dpkg-deb modinfo cpio gzip mkfs.vfat syslinux mcopy qemu-img; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-guest: $tool not found on PATH (tools/install-deps.sh installs it)" >&2
    exit 1
  fi
done

echo "build-guest: $kernelPackage $kernelVersion, busybox-static $busyboxVersion"
scratch=$(mktemp -d "$outDir/build.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# As root apt hands the download to its sandbox user, who cannot write to our
# private scratch directory; it would fall back to root with a warning.
aptOptions=()
if [ "$(id -u)" -eq 0 ]; then
  aptOptions=(-o APT::Sandbox::User=root)
fi
mkdir "$scratch/debs" "$scratch/pkg"
(cd "$scratch/debs" &&
  apt-get download -q "${aptOptions[@]}" "$kernelPackage=$kernelVersion" \
    "busybox-static=$busyboxVersion" >/dev/null)
for deb in "$scratch"/debs/*.deb; do
  dpkg-deb -x "$deb" "$scratch/pkg"
done

kernel=$(find "$scratch/pkg/boot" -name 'vmlinuz-*' | head -n 1)
moduleRoot=$(find "$scratch/pkg/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if [ -z "$kernel" ] || [ -z "$moduleRoot" ]; then
  echo "build-guest: $kernelPackage holds no kernel or no modules" >&2
  exit 1
fi

# Every module file by its name; names use '_' where files may use '-'.
declare -A moduleFile
while IFS= read -r file; do
  name=$(basename "$file" .ko)
  moduleFile[${name//-/_}]=$file
done < <(find "$moduleRoot" -name '*.ko')

# The load order: each module after the modules its depends= field names.
declare -A placed
order=()
place() {
  local name=$1 dep
  [ -n "${placed[$name]:-}" ] && return
  placed[$name]=1
  if [ -z "${moduleFile[$name]:-}" ]; then
    echo "build-guest: module $name not in $kernelPackage" >&2
    exit 1
  fi
  local depends
  depends=$(modinfo -F depends "${moduleFile[$name]}")
  for dep in ${depends//,/ }; do
    place "${dep//-/_}"
  done
  order+=("$name")
}
for module in "${modules[@]}"; do
  place "$module"
done

# The initramfs: busybox, the modules with their order, /init.
root=$scratch/initramfs
mkdir -p "$root"/{bin,dev,etc,lib/modules,mnt,proc,sys,tmp}
cp "$scratch/pkg/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
for name in "${order[@]}"; do
  cp "${moduleFile[$name]}" "$root/lib/modules/$name.ko"
done
printf '%s\n' "${order[@]}" >"$root/etc/modules"
install -m 0755 "$here/init" "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -9 >"$scratch/initrd.gz"

# The boot disk: a FAT file system without a partition table, syslinux in its
# boot sector. Everything goes through mtools: no loop device, no mount.
cat >"$scratch/syslinux.cfg" <<EOF
DEFAULT linux
PROMPT 0
TIMEOUT 0
LABEL linux
  KERNEL vmlinuz
  INITRD initrd.gz
  APPEND $cmdline
EOF
cp "$kernel" "$scratch/vmlinuz"
mkfs.vfat -C -n GUEST "$scratch/disk.img" 20480 >/dev/null
syslinux --install "$scratch/disk.img"
mcopy -i "$scratch/disk.img" "$scratch/vmlinuz" "$scratch/initrd.gz" "$scratch/syslinux.cfg" ::
qemu-img convert -f raw -O qcow2 "$scratch/disk.img" "$scratch/linux-guest.qcow2"

# The image first, then the stamp: an interrupted build is never taken as done.
rm -f "$stamp"
mv "$scratch/linux-guest.qcow2" "$image"
printf '%s\n' "$inputs" >"$stamp"
echo "build-guest: wrote $image (modules: ${order[*]})"
