#!/bin/sh
# Serves one static asset with keep-alive to 64 concurrent clients, from the
# backend and from nginx on the same machine in the same run, and prints
# requests/s and p99 latency of both and their ratio.
set -eu
BUILD=${1:-build}
DURATION=${DURATION:-10s}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TMP=$(mktemp -d)
trap 'kill $BPID $NPID 2>/dev/null || true; rm -rf "$TMP"' EXIT

HOME="$TMP/home" "$ROOT/$BUILD/main/tolvan-backend-test" >"$TMP/backend.out" 2>&1 &
BPID=$!
mkdir -p "$TMP/www" "$TMP/nginx"
cp "$ROOT/web/dist/index.html" "$TMP/www/index.html"
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx;
  proxy_temp_path $TMP/nginx;
  fastcgi_temp_path $TMP/nginx;
  uwsgi_temp_path $TMP/nginx;
  scgi_temp_path $TMP/nginx;
  server { listen 127.0.0.1:35596; root $TMP/www; }
}
CONF
nginx -c "$TMP/nginx/nginx.conf" -g 'daemon off;' &
NPID=$!
sleep 1

run() {
  wrk -t4 -c64 -d"$DURATION" --latency "$1" >"$TMP/wrk.out"
  rps=$(awk '/Requests\/sec/ {print $2}' "$TMP/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$TMP/wrk.out")
  echo "$rps $p99"
}
B=$(run http://127.0.0.1:35597/)
N=$(run http://127.0.0.1:35596/index.html)
echo "backend: $B (requests/s, p99)"
echo "nginx:   $N (requests/s, p99)"
echo "$B $N" | awk '{printf "ratio backend/nginx requests/s: %.2f\n", $1 / $3}'
