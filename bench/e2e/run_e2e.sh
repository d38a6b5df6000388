#!/usr/bin/env bash
# End to end on loopback: cvhost (as the host) -> the real plugin -> demo-graphite, against a direct
# fetch of the same render answer from the same server in the same run.
#   (a) one series of 100 points: queries/s with 32 callers; latency added by the plugin, with 32
#       callers and with one; and the same load of empty gRPC calls, the transport's own share;
#       then the 32 callers spread over four connections, where the host opens one
#   (b) a ~10 MB answer in each shape: plugin time / (direct fetch + simdjson DOM parse of the same
#       bytes); then the first shape sent at 125 MB/s, as over a 1 Gbit/s link, where the transfer
#       is slower than the plugin: the time the plugin adds to the direct fetch
#   (c) a ~100 MB answer: the plugin's peak resident memory / the answer's size
# Prints the figures and SUMMARY lines. BUILD selects the build tree (default build/release);
# ROUNDS the alternating rounds per measurement.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/release}
ROUNDS=${ROUNDS:-5}
# The callers send identical queries, which the plugin would answer from one Graphite request each
# time they overlap: the figures are of the per-query path, compared with a direct fetch per query.
export CV_PLUGIN_GRAPHITE_SHARE_INFLIGHT=${CV_PLUGIN_GRAPHITE_SHARE_INFLIGHT:-false}
CVHOST=$BUILD/tools/cvhost/cvhost
DEMO=$BUILD/tools/demo-graphite/demo-graphite
DOM=$BUILD/bench/e2e/e2e_dom_parse
BODY_SERVER=$BUILD/bench/e2e/e2e_body_server
for f in "$CVHOST" "$DEMO" "$DOM" "$BODY_SERVER" "$BUILD/src/graphite-plugin"; do
  [ -e "$f" ] || { echo "run_e2e: $f is missing (build it first)"; exit 1; }
done
work=$(mktemp -d)
demo_pid=
body_pid=
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null || true
  [ -n "$body_pid" ] && kill "$body_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/demo_graphite.sh
start_demo_graphite run_e2e

bench() {  # out-file, cvhost bench args...
  local out=$1; shift
  "$CVHOST" bench --url "$url" "$@" >"$out" 2>"$out.err" || { cat "$out" "$out.err"; exit 1; }
  grep -v '^RESULT' "$out"
}
result() { awk -v k="$2" '$1 == "RESULT" && $2 == k { print $3 }' "$1"; }
summary() { echo "SUMMARY $*"; }

echo "-- (a) one series of 100 points, 32 concurrent callers"
bench "$work/a32" --target bench.series.1.points.100 --mode both --grpc-floor --concurrency 32 --count 4000 --rounds "$ROUNDS"
echo "-- (a) the same, the callers spread over four connections to the plugin"
bench "$work/a32c4" --target bench.series.1.points.100 --mode both --grpc-floor --concurrency 32 --count 4000 --rounds "$ROUNDS" --connections 4
echo "-- (a) the same, one caller"
bench "$work/a1" --target bench.series.1.points.100 --mode both --grpc-floor --concurrency 1 --count 2000 --rounds "$ROUNDS"

# (b) runs on each answer shape of bench/graphite/render_bodies.h (full-precision values as Python
# writes them, integral counters, halves; CV_BENCH_BODY=FILE: that saved answer instead), served
# as one fixed body by e2e_body_server.
if [ -n "${CV_BENCH_BODY:-}" ]; then shapes=(file); else shapes=(full int halves); fi
# body_round NAME SHAPE [MB_PER_S]: serves SHAPE (saved as $work/NAME.json) and runs the alternating
# rounds of one caller against it into $work/b_NAME.
body_round() {
  local name=$1
  "$BODY_SERVER" "$2" "$work/$name.json" ${3:+"$3"} >"$work/body_$name.out" 2>&1 &
  body_pid=$!
  for _ in $(seq 100); do grep -qs '^listening on' "$work/body_$name.out" && break; sleep 0.1; done
  local body_url
  body_url=$(sed -n 's/^listening on //p' "$work/body_$name.out")
  [ -n "$body_url" ] || { echo "run_e2e: e2e_body_server did not start"; cat "$work/body_$name.out"; exit 1; }
  "$CVHOST" bench --url "$body_url" --target "servers.*.cpu.total.user" --mode both --concurrency 1 --count 10 \
    --rounds "$ROUNDS" >"$work/b_$name" 2>"$work/b_$name.err" || { cat "$work/b_$name" "$work/b_$name.err"; exit 1; }
  grep -v '^RESULT' "$work/b_$name"
  kill "$body_pid" 2>/dev/null || true
  wait "$body_pid" 2>/dev/null || true
  body_pid=
}
declare -A ratio_b
for shape in "${shapes[@]}"; do
  echo "-- (b) about 10 MB in 25 series, shape $shape, one caller"
  body_round "$shape" "$shape"
  "$DOM" "$work/$shape.json" 15 >"$work/dom_$shape"
  dom_ms=$(result "$work/dom_$shape" dom_parse_ms)
  plugin_ms=$(result "$work/b_$shape" plugin_p50_ms)
  direct_ms=$(result "$work/b_$shape" direct_p50_ms)
  ratio_b[$shape]=$(awk -v p="$plugin_ms" -v d="$direct_ms" -v j="$dom_ms" 'BEGIN { printf "%.3f", p / (d + j) }')
  echo "answer $(result "$work/b_$shape" direct_answer_bytes) bytes: plugin $plugin_ms ms; direct fetch $direct_ms ms + DOM parse $dom_ms ms; ratio ${ratio_b[$shape]}"
done

link_shape=${shapes[0]}
echo "-- (b) the same answer in shape $link_shape at 125 MB/s (a 1 Gbit/s link), one caller"
body_round link "$link_shape" 125
link_added=$(result "$work/b_link" added_p50_ms)

echo "-- (c) 500 series of 10,000 points through the gRPC path"
bench "$work/c" --target bench.series.500.points.10000 --mode both --concurrency 1 --count 1 --rounds 2
hwm_kb=$(result "$work/c" plugin_vmhwm_kb)
answer=$(result "$work/c" direct_answer_bytes)
ratio_c=$(awk -v k="$hwm_kb" -v a="$answer" 'BEGIN { printf "%.3f", k * 1024 / a }')
echo "plugin VmHWM $hwm_kb kB for an answer of $answer bytes: $ratio_c"

summary e2e_small_qps_32 "$(result "$work/a32" plugin_qps)" "q/s" "-"
summary e2e_small_direct_qps_32 "$(result "$work/a32" direct_qps)" "q/s" "-"
summary e2e_small_added_p50_ms_32 "$(result "$work/a32" added_p50_ms)" ms "<0.5"
summary e2e_small_added_p99_ms_32 "$(result "$work/a32" added_p99_ms)" ms "-"
summary e2e_small_added_p50_ms_32_4conn "$(result "$work/a32c4" added_p50_ms)" ms "-"
summary e2e_small_added_p50_ms_1 "$(result "$work/a1" added_p50_ms)" ms "<0.5"
summary e2e_small_added_p99_ms_1 "$(result "$work/a1" added_p99_ms)" ms "-"
# The round trip of an empty gRPC call (the health check) over the same connection, above the
# direct fetch: the share of the added latency that is the host-plugin transport, not the plugin.
floor_32=$(awk -v g="$(result "$work/a32" grpc_floor_p50_ms)" -v d="$(result "$work/a32" direct_p50_ms)" 'BEGIN { printf "%.4f", g - d }')
floor_32c4=$(awk -v g="$(result "$work/a32c4" grpc_floor_p50_ms)" -v d="$(result "$work/a32c4" direct_p50_ms)" 'BEGIN { printf "%.4f", g - d }')
floor_1=$(awk -v g="$(result "$work/a1" grpc_floor_p50_ms)" -v d="$(result "$work/a1" direct_p50_ms)" 'BEGIN { printf "%.4f", g - d }')
summary e2e_small_grpc_floor_over_direct_p50_ms_32 "$floor_32" ms "-"
summary e2e_small_grpc_floor_over_direct_p50_ms_32_4conn "$floor_32c4" ms "-"
summary e2e_small_grpc_floor_over_direct_p50_ms_1 "$floor_1" ms "-"
for shape in "${shapes[@]}"; do summary "e2e_10mb_vs_fetch_and_dom_$shape" "${ratio_b[$shape]}" ratio "<=1.3"; done
summary "e2e_10mb_1gbit_added_p50_ms_$link_shape" "$link_added" ms "-"
summary e2e_peak_rss_per_answer_byte "$ratio_c" ratio "<=3"
