#!/usr/bin/env bash
# The demo: the development control plane on loopback with a sample desired
# state, and the agent against it. Ctrl-C stops both (DEMO_SECONDS=N stops the
# agent by itself after N seconds). Everything lives under demo-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
run=demo-run
rm -rf "$run"
mkdir -p "$run/received" "$run/work"
cp tools/demo/desired.json "$run/desired.json"
root=$(pwd)

"$build/cpl-dev" -listen 127.0.0.1:0 -desired "$run/desired.json" -received "$run/received" \
  -token demo-token -port-file "$run/port" >"$run/cpl-dev.log" 2>&1 &
cpl=$!
cleanup() {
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

qemu-img create -q -f qcow2 "$run/base.qcow2" 64M
cat >"$run/config.yaml" <<YAML
vm:
  baseImagePath: $root/$run/base.qcow2
  workDirRoot: $root/$run/work
cpl:
  serviceUrl: http://127.0.0.1:$port
  syncIntervalMs: 2000
  serviceToken: demo-token
YAML

echo "control plane on 127.0.0.1:$port (desired state: $run/desired.json, reports: $run/received/)"
echo "agent starting; Ctrl-C stops it"
"$build/compute" -config "$run/config.yaml" &
agent=$!
trap 'kill -INT "$agent" 2>/dev/null || true' INT TERM
if [ -n "${DEMO_SECONDS:-}" ]; then
  ( sleep "$DEMO_SECONDS"; kill -INT "$agent" 2>/dev/null || true ) &
fi
status=0
while :; do
  if wait "$agent"; then status=0; else status=$?; fi
  kill -0 "$agent" 2>/dev/null || break  # wait was cut short by a signal: keep waiting
done
echo "agent exited with status $status; last reports:"
for f in "$run"/received/*.json; do [ -e "$f" ] && echo "  $(basename "$f"): $(cat "$f")"; done
exit "$status"
