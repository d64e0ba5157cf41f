#!/usr/bin/env bash
# Prints the version the package gets, after checking that debian/changelog
# and the CMake project (COMPUTE_VERSION in the binary) agree; fails naming
# both when they do not. Usage: tools/deb-version.sh [SOURCE_DIR]
set -euo pipefail
src=${1:-$(dirname "$0")/..}
cmake_version=$(sed -n 's/^project(compute VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
if [ -z "$cmake_version" ]; then
  echo "no project(compute VERSION ...) in $src/CMakeLists.txt" >&2
  exit 1
fi
if [ "$deb_version" != "$cmake_version" ]; then
  echo "version mismatch: debian/changelog has $deb_version, CMakeLists.txt has $cmake_version" >&2
  exit 1
fi
echo "$deb_version"
