# Sourced by the benchmark scripts. start_demo_graphite NAME: starts $DEMO (demo-graphite) on a free
# loopback port with its output in $work/demo.out, and sets demo_pid and url; NAME is the calling
# script's, for the line that says the server did not start.
start_demo_graphite() {
  "$DEMO" --port 0 >"$work/demo.out" 2>&1 &
  demo_pid=$!
  for _ in $(seq 50); do grep -qs '^listening on' "$work/demo.out" && break; sleep 0.1; done
  url=$(sed -n 's/^listening on //p' "$work/demo.out")
  [ -n "$url" ] || { echo "$1: demo-graphite did not start"; cat "$work/demo.out"; exit 1; }
}
