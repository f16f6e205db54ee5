#!/usr/bin/env bash
# Requests per second and latency of the loopback service for authenticated
# "/heartbeat" and "/status" requests, next to nginx serving a static JSON
# file under the same load in the same run. Every request comes on its own
# connection ("Connection: close"), as the service serves one request per
# connection.
#
#   bench/loopback.sh            # 10 s per run
#   DURATION=30s bench/loopback.sh
#
# Needs wrk, nginx and python3 (scripts/setup.sh installs the first two).
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${DURATION:-10s}"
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
# Prints "<requests/s> <avg latency> <p50> <p99> <non-2xx> <socket errors>".
run_wrk() {
  local out
  out="$(LAUNCHER_TOKEN="$token" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")"
  echo "$out" >>"$work/wrk.log"
  local rps avg p50 p99 non2xx errors
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  avg="$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")"
  errors="$(awk '/Socket errors:/ {sub(/.*Socket errors: /, ""); print}' <<<"$out")"
  echo "$rps $avg $p50 $p99 ${non2xx:-0} ${errors:-none}"
}

echo "load: wrk -t$threads -c$connections -d$duration, one request per connection"
echo "warming up..."
LAUNCHER_TOKEN="$token" wrk -t"$threads" -c"$connections" -d2s -s "$work/heartbeat.lua" \
  "http://127.0.0.1:$service_port/heartbeat" >/dev/null
wrk -t"$threads" -c"$connections" -d2s -H "Connection: close" \
  "http://127.0.0.1:$nginx_port/status.json" >/dev/null

read -r hb_rps hb_avg hb_p50 hb_p99 hb_bad hb_err < <(run_wrk -s "$work/heartbeat.lua" \
  "http://127.0.0.1:$service_port/heartbeat")
read -r st_rps st_avg st_p50 st_p99 st_bad st_err < <(run_wrk -H "Connection: close" \
  -H "X-Launcher-Token: $token" "http://127.0.0.1:$service_port/status")
read -r ng_rps ng_avg ng_p50 ng_p99 ng_bad ng_err < <(run_wrk -H "Connection: close" \
  "http://127.0.0.1:$nginx_port/status.json")

printf '\n%-28s %12s %10s %10s %10s %8s  %s\n' "target" "requests/s" "avg" "p50" "p99" "non-2xx" "socket errors"
printf '%-28s %12s %10s %10s %10s %8s  %s\n' "service POST /heartbeat" "$hb_rps" "$hb_avg" "$hb_p50" "$hb_p99" "$hb_bad" "$hb_err"
printf '%-28s %12s %10s %10s %10s %8s  %s\n' "service GET /status" "$st_rps" "$st_avg" "$st_p50" "$st_p99" "$st_bad" "$st_err"
printf '%-28s %12s %10s %10s %10s %8s  %s\n' "nginx static JSON (4 wkr)" "$ng_rps" "$ng_avg" "$ng_p50" "$ng_p99" "$ng_bad" "$ng_err"
python3 - "$hb_rps" "$st_rps" "$ng_rps" <<'EOF'
import sys
hb, st, ng = (float(x) for x in sys.argv[1:])
print(f"\nratio to nginx: /heartbeat {hb / ng:.2f}, /status {st / ng:.2f} (goal: at least 0.60)")
EOF
