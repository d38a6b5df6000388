#!/usr/bin/env bash
# Runs every benchmark built under $BUILD/bench (default build/release) and every bench/*/run_*.sh;
# each prints its own figures and ratios, one per line. Their JSON summaries (if any) go to
# build/bench/.
#
# Summary convention: a line "SUMMARY <name> <value> <unit> <target>" (target "-" when there is
# none, else a comparison such as ">=1.0" or "<0.5") is a headline figure. The lines of all
# benchmarks are collected into the table printed at the end and into build/bench/summary.json.
# Benchmarks that predate the convention have their headline lines translated below.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD=${BUILD:-build/release}
mkdir -p build/bench
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

# Headline figures of the older benchmarks, from their own lines.
translate() {
  awk '
    /^ratio parse into frames \/ DOM parse only:/ { print "SUMMARY render_parse_vs_dom_parse " $NF " ratio -" }
    /^arrow speed \/ memcpy speed \(reused buffer\):/ { print "SUMMARY arrow_encode_vs_memcpy " $NF " ratio >=0.5" }
    /^json encode: / { for (i = 1; i < NF; i++) if ($(i + 1) == "M" && $(i + 2) == "values/s,") print "SUMMARY json_encode_values_per_s " $i " M/s >=50" }
    /^chain_to_bare_ratio / { print "SUMMARY httpclient_chain_vs_bare " $2 " ratio >=0.8" }
  '
}

run() {  # name, command...
  local name=$1; shift
  echo "== $name"
  local out; out=$(mktemp)
  CV_BENCH_OUT=build/bench "$@" 2>&1 | tee "$out" || status=1
  { grep '^SUMMARY ' "$out" || true; translate <"$out"; } >>"$log"
  rm -f "$out"
}

for b in $(find "$BUILD/bench" -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort); do
  run "$(basename "$b")" "$b"
done
for s in bench/*/run_*.sh; do
  [ -x "$s" ] || continue
  run "$(basename "$s")" "$s"
done

echo
echo "== summary"
awk '
  function meets(v, t,   op, x) {
    if (t == "-") return "";
    op = t; sub(/[0-9.]+$/, "", op); x = substr(t, length(op) + 1) + 0;
    if (op == ">=") return v >= x ? "yes" : "NO";
    if (op == "<=") return v <= x ? "yes" : "NO";
    if (op == ">")  return v >  x ? "yes" : "NO";
    if (op == "<")  return v <  x ? "yes" : "NO";
    return "?";
  }
  BEGIN { printf "%-36s %14s %-6s %-8s %s\n", "figure", "value", "unit", "target", "met" }
  { printf "%-36s %14s %-6s %-8s %s\n", $2, $3, $4, $5, meets($3 + 0, $5) }
' "$log"
awk '
  BEGIN { printf "[" }
  { printf "%s{\"name\":\"%s\",\"value\":%s,\"unit\":\"%s\",\"target\":\"%s\"}", (NR > 1 ? "," : ""), $2, ($3 == "" ? "null" : $3), $4, $5 }
  END { print "]" }
' "$log" >build/bench/summary.json
exit $status
