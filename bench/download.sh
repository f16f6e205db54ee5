#!/usr/bin/env bash
# Speed and peak memory of the download engine against `curl -o`, both
# fetching the same file from nginx on the loopback interface in the same run.
# Every run writes a new file (the previous one is deleted first) and the page
# cache is given time to settle between runs. Pairs run in turn
# (bench/pairs.py); the engine's file is checked by its SHA-256.
#
#   bench/download.sh                 # 512 MiB, 5 runs each
#   SIZE_MIB=1024 RUNS=10 bench/download.sh
#
# Needs nginx, curl, python3 and /usr/bin/time (installed on first use, see bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib="${SIZE_MIB:-512}"
runs="${RUNS:-5}"
settle="${SETTLE_SECONDS:-1}"

source bench/lib.sh
require_tools nginx curl python3 /usr/bin/time sha256sum

driver="$(build_driver download_driver)"

work="$(mktemp -d "${TMPDIR:-/tmp}/download-bench.XXXXXX")"
# nginx's workers may run as another user; they only need to read the file.
chmod 755 "$work"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx/logs" "$work/out"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/package.zip"
chmod 644 "$work/www/package.zip"
expected="$(sha256sum "$work/www/package.zip" | cut -d' ' -f1)"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
url="http://127.0.0.1:$port/package.zip"
for _ in $(seq 100); do
  curl -sf -o /dev/null -r 0-0 "$url" && break
  sleep 0.05
done

# Warm the server's side of the page cache once, so that both tools read the
# source from memory.
curl -s -o /dev/null "$url"

out="$work/out/package.zip"
compare_pairs --rounds "$runs" --label "download of $size_mib MiB" \
  --prepare "rm -f '$out' '$out.part'; sync; sleep $settle" \
  --check "[ \"\$(sha256sum '$out' | cut -d' ' -f1)\" = '$expected' ]" \
  "engine=exec '$driver' '$url' '$out'" "curl=exec curl -s -o '$out' '$url'"
echo "goals: ratio to curl >= 1.0, engine peak below 16 MiB"
