#!/usr/bin/env bash
# Runs every benchmark built under build/release/bench; each prints its own figures and ratios.
# Their JSON summaries (if any) go to build/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/bench
status=0
for b in $(find build/release/bench -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  CV_BENCH_OUT=build/bench "$b" || status=1
done
for s in bench/*/run_*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s")"
  CV_BENCH_OUT=build/bench "$s" || status=1
done
exit $status
