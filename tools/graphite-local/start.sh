#!/usr/bin/env bash
# Starts a private Debian Graphite (carbon-cache + graphite-web under gunicorn) on free loopback
# ports, with all state in one temporary folder, for end-to-end tests and manual checks.
#
#   tools/graphite-local/start.sh DIR     # prints "WEB_PORT=... LINE_PORT=..." and returns once ready
#   tools/graphite-local/stop.sh DIR
#
# Nothing outside DIR is written; /etc/graphite and /etc/carbon are not used. With
# CV_GRAPHITE_OWNER_PID set, a watcher stops the servers once that process is gone, so a test
# that crashes leaves no daemons behind.
set -euo pipefail
dir=${1:?usage: start.sh DIR}
mkdir -p "$dir"/{storage/whisper,storage/log/webapp,storage/lists,conf,log,run}
dir=$(cd "$dir" && pwd)
PY=/usr/bin/python3   # Debian's Python, where graphite-web and carbon are installed

free_port() {
  "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
WEB_PORT=$(free_port); LINE_PORT=$(free_port); PICKLE_PORT=$(free_port); QUERY_PORT=$(free_port)

cat > "$dir/conf/carbon.conf" <<CONF
[cache]
STORAGE_DIR = $dir/storage/
LOCAL_DATA_DIR = $dir/storage/whisper/
WHITELISTS_DIR = $dir/storage/lists/
CONF_DIR = $dir/conf/
LOG_DIR = $dir/log/
PID_DIR = $dir/run/
ENABLE_LOGROTATION = False
USER =
MAX_CACHE_SIZE = inf
MAX_UPDATES_PER_SECOND = inf
MAX_CREATES_PER_MINUTE = inf
LINE_RECEIVER_INTERFACE = 127.0.0.1
LINE_RECEIVER_PORT = $LINE_PORT
ENABLE_UDP_LISTENER = False
PICKLE_RECEIVER_INTERFACE = 127.0.0.1
PICKLE_RECEIVER_PORT = $PICKLE_PORT
CACHE_QUERY_INTERFACE = 127.0.0.1
CACHE_QUERY_PORT = $QUERY_PORT
LOG_LISTENER_CONN_SUCCESS = False
LOG_CACHE_HITS = False
WHISPER_AUTOFLUSH = True
ENABLE_TAGS = True
TAG_UPDATE_INTERVAL = 1
TAG_BATCH_SIZE = 1
TAG_QUEUE_SIZE = 10000
GRAPHITE_URL = http://127.0.0.1:$WEB_PORT
CONF
cat > "$dir/conf/storage-schemas.conf" <<'CONF'
[default]
pattern = .*
retentions = 10s:2d,1m:30d
CONF
cat > "$dir/conf/storage-aggregation.conf" <<'CONF'
[default]
pattern = .*
xFilesFactor = 0
aggregationMethod = average
CONF

cat > "$dir/cv_graphite_settings.py" <<CONF
SECRET_KEY = 'local-test-only'
ALLOWED_HOSTS = ['*']
TIME_ZONE = 'UTC'
LOG_ROTATION = False
DEFAULT_XFILES_FACTOR = 0
GRAPHITE_ROOT = '/usr/share/graphite-web'
STATIC_ROOT = '/usr/share/graphite-web/static'
CONF_DIR = '$dir/conf'
STORAGE_DIR = '$dir/storage'
WHISPER_DIR = '$dir/storage/whisper'
LOG_DIR = '$dir/storage/log/webapp'
INDEX_FILE = '$dir/storage/index'
CARBONLINK_HOSTS = ['127.0.0.1:$QUERY_PORT:a']
TAGDB = 'graphite.tags.localdatabase.LocalDatabaseTagDB'
TAGDB_CACHE_DURATION = 0
FUNCTION_PLUGINS = []
DATABASES = {'default': {'NAME': '$dir/storage/graphite.db', 'ENGINE': 'django.db.backends.sqlite3',
                         'USER': '', 'PASSWORD': '', 'HOST': '', 'PORT': ''}}
CONF

export PYTHONPATH="$dir" GRAPHITE_SETTINGS_MODULE=cv_graphite_settings DJANGO_SETTINGS_MODULE=graphite.settings
"$PY" -m django migrate --run-syncdb -v 0 > "$dir/log/migrate.log" 2>&1

/usr/bin/gunicorn --bind "127.0.0.1:$WEB_PORT" --workers 2 --timeout 60 --pid "$dir/run/gunicorn.pid" \
  --daemon --error-logfile "$dir/log/gunicorn.log" graphite.wsgi:application
"$PY" /usr/bin/carbon-cache --config="$dir/conf/carbon.conf" --pidfile="$dir/run/carbon.pid" \
  start > "$dir/log/carbon-start.log" 2>&1

ready=
for _ in $(seq 1 100); do
  if curl -sf "http://127.0.0.1:$WEB_PORT/version" >/dev/null 2>&1 &&
     "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $LINE_PORT), 1)" 2>/dev/null; then
    ready=1; break
  fi
  sleep 0.2
done
if [ -z "$ready" ]; then
  echo "graphite did not start; logs in $dir/log" >&2
  cat "$dir/log/"*.log >&2 || true
  exit 1
fi
if [ -n "${CV_GRAPHITE_OWNER_PID:-}" ]; then
  owner=$CV_GRAPHITE_OWNER_PID
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  setsid sh -c 'while kill -0 "$1" 2>/dev/null && [ -d "$2/run" ]; do sleep 1; done; "$3/stop.sh" "$2"' \
    watcher "$owner" "$dir" "$here" </dev/null >/dev/null 2>&1 &
fi
printf 'WEB_PORT=%s LINE_PORT=%s\n' "$WEB_PORT" "$LINE_PORT" | tee "$dir/ports"
