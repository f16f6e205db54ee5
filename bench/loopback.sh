#!/usr/bin/env bash
# Requests per second and latency of the loopback service for authenticated
# "/heartbeat" and "/status" requests, next to nginx serving a static JSON
# file under the same load in the same run. Every request comes on its own
# connection ("Connection: close"), as the service serves one request per
# connection.
#
#   bench/loopback.sh            # 10 s per run, 3 pairs per route
#   DURATION=30s ROUNDS=5 bench/loopback.sh
#
# Pairs run in turn (bench/pairs.py): the ratio is our requests per second /
# nginx's, median of the pairs, with the p99 latency beside it.
#
# Needs wrk, nginx and python3 (installed on first use, see bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${DURATION:-10s}"
rounds="${ROUNDS:-3}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64}"

source bench/lib.sh
require_tools wrk nginx python3

driver="$(build_driver loopback_driver)"

work="$(mktemp -d "${TMPDIR:-/tmp}/loopback-bench.XXXXXX")"
# nginx's workers may run as another user; they only need to read the page.
chmod 755 "$work"
driver_pid=""
nginx_pid=""
cleanup() {
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the service -------------------------------------------------------
"$driver" "$work" >"$work/driver.out" &
driver_pid=$!
for _ in $(seq 100); do
  [ -s "$work/driver.out" ] && break
  sleep 0.05
done
port_file="$(cat "$work/tarnvale-launcher-port")"
service_port="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$port_file")"
token="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$port_file")"

cat >"$work/heartbeat.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"platform":"bench","pid":4242,"port":48000}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Launcher-Token"] = os.getenv("LAUNCHER_TOKEN")
wrk.headers["Connection"] = "close"
EOF

# ---- nginx -------------------------------------------------------------
nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/www" "$work/nginx-temp"
printf '[{"platform":"bench","pid":4242,"last_heartbeat":1700000000,"port":48000}]' >"$work/www/status.json"
chmod 755 "$work/www"
chmod 644 "$work/www/status.json"
cat >"$work/nginx.conf" <<EOF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx-temp/body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' \
    "$nginx_port" 2>/dev/null && break
  sleep 0.05
done

# ---- runs ---------------------------------------------------------------
# Each run prints "<requests/s> p99_ms=<n> non2xx=<n>" on its last line.
cat >"$work/wrk-run.sh" <<EOF
#!/bin/sh
out="\$(LAUNCHER_TOKEN="$token" wrk -t$threads -c$connections -d$duration --latency "\$@")" || exit 1
echo "\$out" | awk '
  /^Requests\/sec:/ { rps = \$2 }
  \$1 == "99%" { v = \$2; m = 1; if (v ~ /us\$/) m = 0.001; else if (v ~ /ms\$/) m = 1; else if (v ~ /s\$/) m = 1000; sub(/[a-z]+\$/, "", v); p99 = v * m }
  /Non-2xx or 3xx responses:/ { bad = \$NF }
  END { printf "%s p99_ms=%s non2xx=%d\n", rps, p99, bad }'
EOF
chmod +x "$work/wrk-run.sh"

echo "load: wrk -t$threads -c$connections -d$duration, one request per connection"
nginx_run="$work/wrk-run.sh -H 'Connection: close' http://127.0.0.1:$nginx_port/status.json"
compare_pairs --rounds "$rounds" --figure higher --label "POST /heartbeat" \
  "service=$work/wrk-run.sh -s '$work/heartbeat.lua' http://127.0.0.1:$service_port/heartbeat" \
  "nginx=$nginx_run"
compare_pairs --rounds "$rounds" --figure higher --label "GET /status" \
  "service=$work/wrk-run.sh -H 'Connection: close' -H 'X-Launcher-Token: $token' http://127.0.0.1:$service_port/status" \
  "nginx=$nginx_run"
echo "goal: requests per second at least 0.60 of nginx (4 workers, static JSON)"
