#!/usr/bin/env bash
# Prints a hash of the files tools/build-deb.sh copies from SOURCE_DIR (those
# git knows or would add, or, outside git, the tree without its build
# directories): a package built from an equal key is the same package.
# Usage: tools/tree-key.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
tree_files() {
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard
  else
    (cd "$src" && find . \( -path './build*' -o -path ./demo-run \) -prune -o -type f -print0)
  fi
}
tree_files | (cd "$src" && while IFS= read -r -d '' f; do
  [ -f "$f" ] && printf '%s\0' "$f"
done | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1
