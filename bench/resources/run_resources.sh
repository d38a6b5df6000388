#!/usr/bin/env bash
# What the plugin holds, against demo-graphite on loopback, each scenario in a fresh plugin:
#   (a) memory around a 22 MB render answer (500 series of 2,000 points): one answer's peak over
#       idle, per answer byte; resident memory after three 4-wide bursts and 5 s of idleness
#   (b) the peak over six sequential answers, per answer byte
#   (c) 2,000 data sources asked once each: descriptors per idle data source and resident memory
#       per data source; with a 2 s idle time-out, the descriptors once it has passed; and that
#       again under a soft descriptor limit of 1,024 (when the hard one allows), for failed queries
#   (d) 500 concurrent queries against a Graphite that never answers: server threads
# Prints the figures and SUMMARY lines. BUILD selects the build tree (default build/release);
# PLUGIN another plugin executable to measure (default the build tree's).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/release}
PLUGIN=${PLUGIN:-$BUILD/src/graphite-plugin}
PROBE=$BUILD/bench/resources/resources_probe
DEMO=$BUILD/tools/demo-graphite/demo-graphite
for f in "$PROBE" "$DEMO" "$PLUGIN"; do
  [ -e "$f" ] || { echo "run_resources: $f is missing (build it first)"; exit 1; }
done
work=$(mktemp -d)
demo_pid=
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/demo_graphite.sh
start_demo_graphite run_resources

probe() {  # scenario [name of its results, default the scenario's]
  local out=$work/${2:-$1}
  "$PROBE" "$PLUGIN" "$url" "$1" >"$out" 2>"$out.err" || { cat "$out" "$out.err"; exit 1; }
  grep -v '^RESULT' "$out"
}
result() { awk -v k="$2" '$1 == "RESULT" && $2 == k { print $3 }' "$work/$1"; }
summary() { echo "SUMMARY $*"; }

echo "-- (a) a 22 MB answer, then three 4-wide bursts of it and 5 s idle"
probe memory
echo "-- (b) six sequential answers of 22 MB"
probe sequential
echo "-- (c) 2,000 data sources asked once"
probe datasources
echo "-- (c) the same with a 2 s idle time-out"
probe datasources-idle2
echo "-- (c) the same under a soft descriptor limit of 1,024"
if [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -gt 1024 ]; then
  (ulimit -Sn 1024; probe datasources-idle2 soft1024)
else
  echo "the hard limit is at most 1,024 already"
fi
echo "-- (d) 500 concurrent queries against a stalled Graphite"
probe threads

idle=$(result memory idle_rss_mb)
summary resources_one_answer_peak_per_byte "$(result memory one_answer_peak_over_answer)" ratio "<=2.0"
summary resources_rss_after_bursts_idle_over_idle_mb "$(result memory rss_after_bursts_then_idle_over_idle_mb)" MB "<=16"
summary resources_six_sequential_peak_per_byte "$(result sequential six_sequential_peak_over_answer)" ratio "<=2.5"
summary resources_descriptors_per_idle_datasource "$(result datasources descriptors_per_idle_datasource)" fd "<=1"
summary resources_descriptors_after_idle_timeout "$(result datasources-idle2 descriptors_after_idle_timeout_over_start)" fd "<=50"
summary resources_rss_per_datasource_kb "$(result datasources rss_per_datasource_kb)" kB "<=32"
summary resources_datasource_failures_soft_limit_1024 "$(result soft1024 datasource_failures)" queries "<=0"
summary resources_burst_threads_peak "$(result threads burst_threads_peak)" threads "-"
summary resources_burst_threads_after "$(result threads burst_threads_after)" threads "-"
echo "idle resident memory ${idle} MB"
