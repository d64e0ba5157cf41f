#!/usr/bin/env bash
# The package from end to end: build it from a copy of the source tree, check
# its files, metadata, unit and lintian's verdict, install it on this host,
# check what the installation made, run the installed binary, purge it and
# check that it is gone. The host is put back as it was even when a check
# fails: the package is purged, and an account and home that this test caused
# are removed. Usage: package_test.sh SOURCE_DIR [BUILD_DIR]; with BUILD_DIR the
# package is left in BUILD_DIR/system-test/deb for the system test.
set -uo pipefail

src=$(cd "$1" && pwd)
build=${2:+$(cd "$2" && pwd)}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi

# One run at a time on this host, whichever build directory it comes from.
lockdir=/run/lock
[ -d "$lockdir" ] || lockdir=/var/lock
exec 9>"$lockdir/compute-package-test.lock"
if ! flock -w 3600 9; then
  echo "FAIL: another package test held the lock for an hour"
  exit 1
fi

if [ -n "$(dpkg-query -W -f='${Status}' compute 2>/dev/null | grep -v not-installed)" ]; then
  echo "SKIP: a compute package is on this host already; the test would replace it"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: a failed command is a failed check.
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# dpkg with its database lock possibly held by another apt or dpkg run:
# waits for the lock (up to 10 minutes), not for any other failure.
dpkg_locked() {
  local out rc tries=0
  while :; do
    out=$(dpkg "$@" 2>&1)
    rc=$?
    printf '%s\n' "$out"
    if [ $rc -eq 0 ] || ! grep -q 'lock' <<<"$out" || [ $tries -ge 300 ]; then
      return $rc
    fi
    tries=$((tries + 1))
    sleep 2
  done
}

user=compute
home=/var/lib/compute
conf=/etc/compute/config.yaml
linger=/var/lib/systemd/linger/$user
wants=$home/.config/systemd/user/default.target.wants/compute.service
had_user=$(getent passwd "$user" >/dev/null && echo yes || echo no)
had_group=$(getent group "$user" >/dev/null && echo yes || echo no)
had_kvm=$(getent group kvm >/dev/null && echo yes || echo no)
had_home=$([ -e "$home" ] && echo yes || echo no)
had_linger=$([ -e "$linger" ] && echo yes || echo no)

work=$(mktemp -d "${TMPDIR:-/tmp}/compute-package-test-XXXXXX")
cleanup() {
  if dpkg-query -W -f='${Status}' compute 2>/dev/null | grep -qv not-installed; then
    dpkg_locked --purge compute >/dev/null || echo "cleanup: purge failed"
  fi
  [ "$had_user" = yes ] || userdel "$user" 2>/dev/null || true
  [ "$had_group" = yes ] || groupdel "$user" 2>/dev/null || true
  [ "$had_kvm" = yes ] || groupdel kvm 2>/dev/null || true
  [ "$had_home" = yes ] || rm -rf "$home"
  [ "$had_linger" = yes ] || rm -f "$linger"
  rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/^project(compute VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
deb=$work/out/compute_${version}_amd64.deb

# --- build, from a copy ---------------------------------------------------
before_tree=$(cd "$src" && ls -a debian)
if ! "$src/tools/build-deb.sh" "$src" "$work/out" >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  fail "the package builds"
  exit 1
fi
check "the package is $(basename "$deb")" test -f "$deb"
check "the source tree got no build products" test "$(cd "$src" && ls -a debian)" = "$before_tree"
check "no test was built into the package" \
  bash -c "! grep -q '_test\.cc' '$work/build.log'"
# The system test of this build takes the package from there rather than
# building it again: the same tree makes the same package.
if [ -n "$build" ] && [ -f "$deb" ]; then
  debdir=$build/system-test/deb
  rm -rf "$debdir" && mkdir -p "$debdir" && cp "$deb" "$debdir/" &&
    "$src/tools/tree-key.sh" "$src" >"$debdir/key" || rm -rf "$debdir"
fi

# --- contents ---------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
# "mode owner path" for every file and link, sorted.
awk '$1 !~ /^d/ { print $1, $2, $6 }' "$work/contents" | sort >"$work/files"
cat >"$work/files.want" <<WANT
-rw-r--r-- root/root ./usr/lib/systemd/user/compute.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/compute.conf
-rw-r--r-- root/root ./usr/share/doc/compute/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/compute/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/compute
-rw-r----- root/root ./etc/compute/config.yaml
-rwxr-xr-x root/root ./usr/bin/compute
WANT
sort -o "$work/files.want" "$work/files.want"
if ! diff -u "$work/files.want" "$work/files"; then fail "the package holds exactly its seven files"; fi

# --- metadata ---------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is compute" test "$(field Package)" = compute
check "Version is the CMake project's $version" test "$(field Version)" = "$version"
check "Architecture is amd64" test "$(field Architecture)" = amd64
depends=$(field Depends)
echo "Depends: $depends"
for dep in qemu-system-x86 qemu-utils genisoimage openssl socat systemd dbus-user-session libc6 \
  'libstdc\+\+6' libcurl4 libyaml-0-2 libfmt9; do
  check "Depends names $dep" grep -q -E "(^|, )$dep( |,|$)" <<<"$depends"
done
check "no substitution variable is left in Depends" bash -c "! grep -q '\\\${' <<<'$depends'"
check "the configuration is a conffile" \
  bash -c "dpkg-deb -I '$deb' conffiles | grep -qx '$conf'"

# --- the unit ---------------------------------------------------------------
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/compute.service >"$work/unit"
for line in 'Type=notify' \
  'ExecStartPre=/usr/bin/compute -check-config -config /etc/compute/config.yaml' \
  'ExecStart=/usr/bin/compute -config /etc/compute/config.yaml' \
  'Restart=on-failure' 'KillMode=mixed' 'NoNewPrivileges=yes' 'SystemCallArchitectures=native' \
  'SystemCallFilter=@system-service' 'LockPersonality=yes' 'RestrictRealtime=yes' \
  'RestrictSUIDSGID=yes' 'RestrictNamespaces=yes' 'MemoryDenyWriteExecute=yes' \
  'WantedBy=default.target' 'ConditionUser=compute'; do
  check "the unit has $line" grep -qx -- "$line" "$work/unit"
done
check "the unit has a watchdog of minutes" grep -qxE 'WatchdogSec=[0-9]+min' "$work/unit"
check "the unit waits minutes for a stop" grep -qxE 'TimeoutStopSec=[0-9]+min' "$work/unit"
# What a user manager cannot apply, or what would kill the VMs with the agent.
for key in User Group ProtectSystem ProtectHome PrivateTmp PrivateDevices; do
  check "the unit has no $key=" bash -c "! grep -q '^$key=' '$work/unit'"
done

# --- lintian ----------------------------------------------------------------
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
rc=$?
cat "$work/lintian"
check "lintian reports no error" test $rc -eq 0
check "lintian reports no error tag" bash -c "! grep -q '^E: ' '$work/lintian'"

# --- install ----------------------------------------------------------------
if ! dpkg_locked -i "$deb"; then
  fail "dpkg -i installs the package"
  exit 1
fi
echo "ok: dpkg -i installs the package"
IFS=: read -r _ _ uid gid _ phome shell < <(getent passwd "$user")
check "the account compute exists" test -n "${uid:-}"
check "it is a system account (uid $uid)" test "${uid:-1000}" -lt 1000
check "its group is compute" test "$(getent group "${gid:-x}" | cut -d: -f1)" = "$user"
check "it is in group kvm, for /dev/kvm" bash -c "id -nG $user | tr ' ' '\n' | grep -qx kvm"
check "its home is $home" test "${phome:-}" = "$home"
check "it has no login shell" test "${shell:-}" = /usr/sbin/nologin
check "its home is a directory it owns" test "$(stat -c '%F %U:%G' "$home")" = "directory $user:$user"
check "the configuration is root:compute 0640" \
  test "$(stat -c '%U:%G %a' "$conf")" = "root:$user 640"
check "a statoverride keeps it so" \
  test "$(dpkg-statoverride --list "$conf")" = "root $user 640 $conf"
check "the account's manager lingers" test -f "$linger"
check "the agent is enabled for the account" \
  test "$(readlink "$wants")" = /usr/lib/systemd/user/compute.service
check "the enabling link belongs to the account" test "$(stat -c '%U' "$wants")" = "$user"
check "no other account has the agent enabled" \
  test ! -e /etc/systemd/user/default.target.wants/compute.service
check "compute -version names the version" test "$(/usr/bin/compute -version)" = "compute $version"

# The account reads its configuration; the sample's base image is not there yet.
out=$(cd / && runuser -u "$user" -- /usr/bin/compute -check-config -config "$conf")
rc=$?
echo "$out"
check "the account can read the configuration" grep -qx "ok   config: $conf" <<<"$out"
check "the check fails on the missing base image" test $rc -eq 1
check "the check names the base image" grep -q '^FAIL base image: ' <<<"$out"
check "other accounts cannot read the configuration" \
  bash -c "! runuser -u nobody -- cat '$conf' >/dev/null 2>&1"

if command -v systemd-analyze >/dev/null; then
  # The user-manager check works offline with a runtime directory of its own.
  mkdir -m 0700 "$work/runtime"
  out=$(cd "$work" && XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify \
    /usr/lib/systemd/user/compute.service 2>&1)
  rc=$?
  echo "$out"
  check "systemd-analyze --user verify accepts the unit" test $rc -eq 0
  check "and has nothing to say about it" test -z "$out"
fi

# Installing again (as an upgrade does) keeps everything as it was.
if ! dpkg_locked -i "$deb" >/dev/null; then fail "dpkg -i a second time"; fi
check "the configuration is still root:compute 0640" \
  test "$(stat -c '%U:%G %a' "$conf")" = "root:$user 640"
check "the enabling link is still there" test -L "$wants"

# --- purge ------------------------------------------------------------------
if ! dpkg_locked --purge compute; then fail "dpkg --purge removes the package"; fi
check "the package is gone" bash -c "! dpkg-query -W -f='\${Status}' compute 2>/dev/null | grep -q ' installed'"
check "the binary is gone" test ! -e /usr/bin/compute
check "the unit is gone" test ! -e /usr/lib/systemd/user/compute.service
check "the configuration is gone" test ! -e "$conf"
check "the lingering is gone" test ! -e "$linger"
check "the enabling link is gone" test ! -L "$wants"
check "the statoverride is gone" bash -c "! dpkg-statoverride --list '$conf' >/dev/null"

# --- without a working systemd-sysusers --------------------------------------
# The postinst then makes the same account with useradd. Only where this test
# made the account itself may it take it away for this round.
if [ "$had_user" = no ] && [ "$had_group" = no ] && [ "$had_home" = no ]; then
  userdel "$user" 2>/dev/null
  groupdel "$user" 2>/dev/null
  rm -rf "$home"
  mkdir "$work/nosysusers"
  printf '#!/bin/sh\necho "systemd-sysusers: not here" >&2\nexit 1\n' >"$work/nosysusers/systemd-sysusers"
  chmod 0755 "$work/nosysusers/systemd-sysusers"
  if PATH="$work/nosysusers:$PATH" dpkg_locked -i "$deb"; then
    echo "ok: dpkg -i installs the package without systemd-sysusers"
    IFS=: read -r _ _ uid gid _ phome shell < <(getent passwd "$user")
    check "useradd made the account (uid ${uid:-none})" test "${uid:-1000}" -lt 1000
    check "with its group" test "$(getent group "${gid:-x}" | cut -d: -f1)" = "$user"
    check "and in group kvm" bash -c "id -nG $user | tr ' ' '\n' | grep -qx kvm"
    check "and its home and shell" test "${phome:-}:${shell:-}" = "$home:/usr/sbin/nologin"
    check "which it owns" test "$(stat -c '%U:%G' "$home")" = "$user:$user"
    check "and the configuration is root:compute 0640" \
      test "$(stat -c '%U:%G %a' "$conf")" = "root:$user 640"
  else
    fail "dpkg -i installs the package without systemd-sysusers"
  fi
  if ! dpkg_locked --purge compute >/dev/null; then fail "dpkg --purge after the second install"; fi
  check "the lingering is gone again" test ! -e "$linger"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
