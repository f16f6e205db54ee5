#!/usr/bin/env bash
# scripts/run.sh's checks, which come before the set-up and the build: it is
# run from a copy of the source tree that holds only the demo's scripts and
# the presets (with a port of the test's own), so that reaching the set-up
# shows as "scripts/setup.sh: No such file". Each refusal must say why, exit
# 1, and come before the set-up; with nothing in the way it goes on to it.
#
#   demo_run_checks_test.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"

source "$(dirname "$0")/harness.sh" demo-run-checks-test

# A listener on a port the system picks; sets listener_port.
start_listener() {
  coproc LISTENER { exec python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(3600)'; }
  started+=("$LISTENER_PID")
  read -r listener_port <&"${LISTENER[0]}"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A fresh copy of the tree whose demo preset names 127.0.0.1:PORT; sets tree.
copy_tree() {
  tree="$(mktemp -d "$work/tree.XXXXXX")"
  chmod 755 "$tree"
  mkdir "$tree/scripts"
  cp "$source_dir/scripts/run.sh" "$source_dir/scripts/demo-vendor.sh" "$tree/scripts/"
  sed "s/\"127\.0\.0\.1:[0-9]*\"/\"127.0.0.1:$1\"/" "$source_dir/CMakePresets.json" >"$tree/CMakePresets.json"
}

# run_case NAME EXPECTED_TEXT [COMMAND PREFIX...]
# Runs the tree's run.sh (after the prefix, e.g. env settings) and checks
# that it refuses with EXPECTED_TEXT on stderr before the set-up.
run_case() {
  local name="$1" expected="$2"
  shift 2
  local rc=0
  "$@" bash "$tree/scripts/run.sh" >"$work/out" 2>"$work/err" </dev/null || rc=$?
  if [ "$rc" -ne 1 ]; then
    fail "$name: exit code $rc, not 1: $(cat "$work/err")"
  elif ! grep -qF -- "$expected" "$work/err"; then
    fail "$name: no \"$expected\" in: $(cat "$work/err")"
  elif grep -q 'setup\.sh: No such file' "$work/err"; then
    fail "$name: the set-up was reached: $(cat "$work/err")"
  fi
}

# A display to name, and a runtime folder of the test's own for the
# launcher's port file.
mkdir -m 700 "$work/runtime"
with_display=(env -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR DISPLAY=:65000 TMPDIR="$work/runtime")

# -- no display
copy_tree "$(free_port)"
run_case "no display" "no display to open the launcher on" env -u DISPLAY -u WAYLAND_DISPLAY

# -- the demo of this tree already runs (it holds the lock on build-demo)
copy_tree "$(free_port)"
mkdir "$tree/build-demo"
exec 8<"$tree/build-demo"
flock -n 8 || fail "the test cannot take the lock"
run_case "a second demo" "the demo is already running" "${with_display[@]}"
exec 8<&-

# -- another program listens on the demo's port
start_listener
copy_tree "$listener_port"
run_case "the port taken" "another program already listens on 127.0.0.1:$listener_port" "${with_display[@]}"

# -- build-demo/ holds files of another user, left by an earlier run as root
# (the cases of another user's files need root to make them)
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 755 "$work"
  copy_tree "$(free_port)"
  mkdir -p "$tree/build-demo/src"
  run_case "files of another user" "build-demo/ holds files of another user" \
    "${with_display[@]}" setpriv --reuid=nobody --regid=nogroup --clear-groups

  # -- the launcher's port file of another user where this user's would go
  copy_tree "$(free_port)"
  mkdir "$tree/build-demo"
  chown nobody "$tree/build-demo"
  mkdir -m 1777 "$tree/tmp"
  echo '{}' >"$tree/tmp/tarnvale-launcher-port"
  run_case "a port file of another user" "tmp/tarnvale-launcher-port belongs to root" \
    "${with_display[@]}" TMPDIR="$tree/tmp" setpriv --reuid=nobody --regid=nogroup --clear-groups
else
  echo "skipped: files of another user (needs root to make them)"
fi

# -- nothing in the way: it goes on to the set-up
copy_tree "$(free_port)"
rc=0
"${with_display[@]}" bash "$tree/scripts/run.sh" >"$work/out" 2>"$work/err" </dev/null || rc=$?
[ "$rc" -eq 127 ] && grep -q 'scripts/setup\.sh: No such file' "$work/err" ||
  fail "with nothing in the way it did not go on to the set-up (exit code $rc): $(cat "$work/err")"

finish
