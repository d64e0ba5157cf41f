#!/usr/bin/env bash
# Runs one fuzzer in one process, seeded from fuzz/corpus/NAME:
#   run.sh smoke FUZZER FUZZDIR NAME WORKDIR           a few thousand inputs (make test)
#   run.sh long FUZZER FUZZDIR NAME WORKDIR SECONDS    for SECONDS (make fuzz)
# New inputs go to WORKDIR/corpus, never among the seeds; an input that fails
# is written to WORKDIR as crash-*, timeout-*, leak-*, oom-* or slow-unit-*.
# An input running longer than 10 seconds counts as a hang.
set -euo pipefail
mode=$1 fuzzer=$2 dir=$3 name=$4 work=$5
seeds=$dir/corpus/$name
opts=(-timeout=10 -max_len=8192 -rss_limit_mb=2048 -artifact_prefix="$work/" -print_final_stats=1)
if [ -f "$dir/dict/$name.dict" ]; then opts+=(-dict="$dir/dict/$name.dict"); fi
case $mode in
  smoke)
    # Each smoke run starts from the seeds alone.
    rm -rf "$work/corpus"
    mkdir -p "$work/corpus"
    exec "$fuzzer" "${opts[@]}" -runs=4000 -max_total_time=60 "$work/corpus" "$seeds"
    ;;
  long)
    mkdir -p "$work/corpus"
    exec "$fuzzer" "${opts[@]}" -max_total_time="$6" "$work/corpus" "$seeds"
    ;;
  *)
    echo "usage: $0 smoke|long FUZZER FUZZDIR NAME WORKDIR [SECONDS]" >&2
    exit 2
    ;;
esac
