#!/usr/bin/env bash
# Builds compute_<version>_amd64.deb from a copy of the source tree (the files
# git knows, or the whole tree without build directories outside git), so the
# tree itself gets no build products. Usage: tools/build-deb.sh SOURCE_DIR OUT_DIR
# JOBS sets the compile jobs (default 2).
set -euo pipefail
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$("$src/tools/deb-version.sh" "$src")

stage=$(mktemp -d "${TMPDIR:-/tmp}/compute-deb-XXXXXX")
trap 'rm -rf "$stage"' EXIT
tree="$stage/compute-$version"
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files as they are in the tree; deleted ones are skipped.
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  tar -C "$src" --exclude='./build*' --exclude='./demo-run' -cf - . | tar -xf - -C "$tree"
fi

(cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-2}" \
  dpkg-buildpackage -b -us -uc --no-sign)
deb="compute_${version}_amd64.deb"
cp "$stage/$deb" "$out/$deb"
echo "$out/$deb"
