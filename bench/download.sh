#!/usr/bin/env bash
# Throughput and peak memory of the download engine against `curl -o`, both
# fetching the same file from nginx on the loopback interface in the same run.
# Every run writes a new file (the previous one is deleted first) and the page
# cache is given time to settle between runs.
#
#   bench/download.sh                 # 512 MiB, 5 runs each
#   SIZE_MIB=1024 RUNS=10 bench/download.sh
#
# Needs nginx, hyperfine, curl, python3 and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib="${SIZE_MIB:-512}"
runs="${RUNS:-5}"
settle="${SETTLE_SECONDS:-1}"

source bench/lib.sh
require_tools nginx hyperfine curl python3 /usr/bin/time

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
prepare="rm -f '$out' '$out.part'; sync; sleep $settle"
hyperfine --runs "$runs" --prepare "$prepare" --export-json "$work/result.json" \
  -n engine "'$driver' '$url' '$out'" \
  -n curl "curl -s -o '$out' '$url'"

# The engine's file must be whole.
rm -f "$out"
"$driver" "$url" "$out"
actual="$(sha256sum "$out" | cut -d' ' -f1)"
[ "$actual" = "$expected" ] || { echo "engine wrote a wrong file" >&2; exit 1; }

rm -f "$out"; sync; sleep "$settle"
/usr/bin/time -v "$driver" "$url" "$out" 2>"$work/time-engine.txt"
rm -f "$out"; sync; sleep "$settle"
/usr/bin/time -v curl -s -o "$out" "$url" 2>"$work/time-curl.txt"

python3 - "$work/result.json" "$size_mib" "$work/time-engine.txt" "$work/time-curl.txt" <<'PY'
import json, re, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size = float(sys.argv[2])
def rss(path):
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(path).read()).group(1))
engine, curl = results["engine"], results["curl"]
e_tp, c_tp = size / engine["mean"], size / curl["mean"]
print()
print(f"file size            {size:.0f} MiB")
print(f"engine               {engine['mean']:.3f} s +- {engine['stddev']:.3f}  ({e_tp:.0f} MiB/s)")
print(f"curl -o              {curl['mean']:.3f} s +- {curl['stddev']:.3f}  ({c_tp:.0f} MiB/s)")
print(f"throughput ratio     {e_tp / c_tp:.2f} (engine / curl, goal >= 1.0)")
print(f"peak RSS engine      {rss(sys.argv[3]) / 1024:.1f} MiB (goal < 16 MiB)")
print(f"peak RSS curl        {rss(sys.argv[4]) / 1024:.1f} MiB")
PY
