#!/usr/bin/env bash
# The demo behind `./dev demo [--url URL]`: the plugin started as the host starts it (through
# cvhost), against demo-graphite or the Graphite at URL, one step at a time: the handshake line,
# the gRPC health answer, a health check of the data source, a walk down the metric tree, and a
# query shown as tables and as charts; then the plugin is shut down.
#
#   tools/demo.sh [--url URL] [--target TARGET] [--from now-2h] [--build DIR]
#
# DIR holds the built binaries (build/release by default, which ./dev demo builds).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${CV_DEMO_BUILD:-$ROOT/build/release}
url=""
target=""
from="now-2h"

usage() { sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --url) url=${2:?--url needs a value}; shift 2 ;;
    --target) target=${2:?--target needs a value}; shift 2 ;;
    --from) from=${2:?--from needs a value}; shift 2 ;;
    --build) BUILD=${2:?--build needs a value}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done

cvhost=$BUILD/tools/cvhost/cvhost
plugin=$BUILD/src/graphite-plugin
demo=$BUILD/tools/demo-graphite/demo-graphite
for exe in "$cvhost" "$plugin"; do
  [ -x "$exe" ] || { echo "demo: $exe is not built (./dev demo builds it)" >&2; exit 1; }
done

work=$(mktemp -d)
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$url" ]; then
  [ -x "$demo" ] || { echo "demo: $demo is not built; give --url of a Graphite instead" >&2; exit 1; }
  echo "Starting demo-graphite, a Graphite stand-in with synthetic series, on a free port"
  "$demo" --port 0 > "$work/demo.out" 2> "$work/demo.err" &
  demo_pid=$!
  for _ in $(seq 1 50); do
    grep -q '^listening on ' "$work/demo.out" 2>/dev/null && break
    kill -0 "$demo_pid" 2>/dev/null || { cat "$work/demo.err" >&2; exit 1; }
    sleep 0.1
  done
  url=$(sed -n 's/^listening on //p' "$work/demo.out")
  [ -n "$url" ] || { echo "demo: demo-graphite did not start" >&2; exit 1; }
  : "${target:=demo.servers.web*.cpu.user}"
else
  : "${target:=limit(*.*.*, 3)}"
fi
echo "Graphite: $url"
echo "Plugin:   $plugin (started by cvhost as the host starts it)"
json_target=${target//\\/\\\\}
json_target=${json_target//\"/\\\"}

# The walk goes down level by level with globs, so it needs no knowledge of the tree it walks.
find_step() { printf -- '--then\0resource\0--url\0%s\0--method\0POST\0--path\0metrics/find\0--body\0{"query":"%s"}\0' "$url" "$1"; }
steps=()
while IFS= read -r -d '' word; do steps+=("$word"); done < <(
  printf 'handshake\0--then\0health\0--then\0check\0--url\0%s\0' "$url"
  find_step '*'
  find_step '*.*'
  find_step '*.*.*'
  printf -- '--then\0query\0--url\0%s\0--from\0%s\0--rows\0%s\0--chart\0%s\0{"target":"%s"}\0' \
    "$url" "$from" 6 8 "$json_target"
  printf -- '--then\0shutdown\0')

"$cvhost" --plugin "$plugin" sequence "${steps[@]}" 2> "$work/cvhost.err" || {
  status=$?
  echo "demo: a step failed (status $status):" >&2
  tail -n 20 "$work/cvhost.err" >&2
  exit "$status"
}
echo
echo "Done: the plugin answered every step and stopped."
