#!/usr/bin/env bash
# Stops what start.sh started in DIR.
set -u
dir=${1:?usage: stop.sh DIR}
for f in "$dir/run/carbon.pid" "$dir/run/gunicorn.pid"; do
  [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
done
sleep 0.3
for f in "$dir/run/carbon.pid" "$dir/run/gunicorn.pid"; do
  [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null
done
exit 0
