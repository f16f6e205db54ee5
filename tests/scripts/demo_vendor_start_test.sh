#!/usr/bin/env bash
# start_sample_vendor (scripts/demo-vendor.sh) with the build's real sample
# vendor: ready on a free port, with the launcher's manifest request reaching
# it; refused, with the vendor's own reason and no vendor left behind, when
# another web server already answers on the port. And the demo's port as
# demo_vendor_port reads it from the presets: one that needs no root.
#
#   demo_vendor_start_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir="$1" build="$2"
source "$source_dir/scripts/demo-vendor.sh"

source "$(dirname "$0")/harness.sh" demo-vendor-test
# How long the other web server may take to answer, in tenths of a second.
readonly SERVER_START_TENTHS=100
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
manifest_url() { echo "http://127.0.0.1:$1/web/platform/getManifest"; }

# -- the demo's port, named by the demo preset
port="$(demo_vendor_port "$source_dir/CMakePresets.json")"
[[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1024 ] && [ "$port" -le 65535 ] ||
  fail "the demo preset names no unprivileged vendor port on 127.0.0.1: '$port'"

# -- a free port
port="$(free_port)"
if start_sample_vendor "$build" "$port" "$work/free.log" 2>"$work/free.err"; then
  started+=("$vendor_pid")
  # Read the whole answer before looking into it: grep -q stops reading at the
  # first match, and under pipefail the writer's broken pipe would fail the case.
  body="$(curl -s --noproxy '*' --max-time 5 "$(manifest_url "$port")")"
  grep -q '"doudian"' <<<"$body" ||
    fail "the manifest request on a free port did not reach the vendor"
  kill "$vendor_pid"
else
  fail "no start on the free port $port: $(cat "$work/free.err")"
fi

# -- another web server on the port, answering every request
port="$(free_port)"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
started+=("$!")
for ((waited = 0; ; waited++)); do
  curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/" && break
  if [ "$waited" -ge "$SERVER_START_TENTHS" ] || ! kill -0 "${started[-1]}" 2>/dev/null; then
    fail "the other web server did not start"
    exit 1
  fi
  sleep 0.1
done
if start_sample_vendor "$build" "$port" "$work/taken.log" 2>"$work/taken.err"; then
  started+=("$vendor_pid")
  fail "ready although another web server holds port $port"
else
  grep -q "Another program already serves 127.0.0.1:$port" "$work/taken.err" ||
    fail "the refusal does not give the vendor's reason: $(cat "$work/taken.err")"
  sleep 0.2
  ! kill -0 "$vendor_pid" 2>/dev/null || { started+=("$vendor_pid"); fail "a vendor is left running"; }
fi

finish
