#!/usr/bin/env bash
# debian/changelog and the CMake project give the package and the binary one
# version; the check that says so must also catch a difference.
# Usage: version_test.sh SOURCE_DIR
set -uo pipefail
src=$(cd "$1" && pwd)
cmake_version=$(sed -n 's/^project(compute VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")

got=$("$src/tools/deb-version.sh" "$src") || { echo "FAIL: the versions disagree"; exit 1; }
if [ -z "$cmake_version" ] || [ "$got" != "$cmake_version" ]; then
  echo "FAIL: tools/deb-version.sh printed '$got', CMakeLists.txt has '$cmake_version'"
  exit 1
fi

# A copy whose changelog moved on alone must be refused, naming both.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/compute-version-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/debian"
cp "$src/CMakeLists.txt" "$tmp/"
sed "1s/(\([^)]*\))/(\1.1)/" "$src/debian/changelog" >"$tmp/debian/changelog"
if err=$("$src/tools/deb-version.sh" "$tmp" 2>&1); then
  echo "FAIL: a changelog at ${cmake_version}.1 passed against $cmake_version"
  exit 1
fi
want="version mismatch: debian/changelog has ${cmake_version}.1, CMakeLists.txt has $cmake_version"
if [ "$err" != "$want" ]; then
  echo "FAIL: got '$err', want '$want'"
  exit 1
fi
echo "ok: debian/changelog and CMakeLists.txt agree on $cmake_version"
