#!/usr/bin/env bash
# The demo, run as yourself: installs what is needed (only apt asks for root,
# through sudo), builds the demo (the launcher, the sample vendor, the sample
# client and its packages), starts the sample vendor on 127.0.0.1 at the port
# the demo build names as its vendor's server (see CMakePresets.json), and
# opens the launcher on your display. Closing the window ends the demo and
# stops the vendor; platform clients you started keep running, as they would
# with the real launcher. Ctrl+C (or SIGTERM) ends the launcher and the
# vendor, and this script exits.
#
# In build-demo/: the launcher's folder (demo-launcher, with "platforms" and
# "temp"), its per-user data with its log (demo-data/tarnvale-launcher), the
# vendor's folder (demo-vendor) and the vendor's log (demo-vendor.log).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-vendor.sh

build=build-demo

# What can keep the demo from running is checked first: the set-up and the
# build take minutes.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display to open the launcher on (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "Run it from a desktop session, or under a virtual one: xvfb-run -a scripts/run.sh" >&2
  echo "(xvfb-run comes with the package xvfb, which scripts/setup.sh installs)." >&2
  exit 1
fi

# One demo at a time: the build, the launcher's copy and the vendor's log
# belong to the running one. The lock is held by this script and by the
# launcher (which closes it for the clients it starts), so it lasts as long
# as the window.
mkdir -p "$build"
exec 9<"$build"
if ! flock -n 9; then
  echo "run.sh: the demo is already running; close its window (or press Ctrl+C in its terminal) first." >&2
  exit 1
fi

# A run as another user (root, say) leaves files that this user cannot
# replace, and the build would fail on them minutes from now.
if [ "$(id -u)" -ne 0 ]; then
  foreign="$(find "$build" ! -user "$(id -u)" -print -quit 2>/dev/null || true)"
  if [ -n "$foreign" ]; then
    echo "run.sh: $build/ holds files of another user (such as $foreign, of $(stat -c %U "$foreign")), left by a" >&2
    echo "run of the demo as that user; the demo cannot build there. Remove the folder (sudo rm -rf $build)" >&2
    echo "and run scripts/run.sh again as yourself." >&2
    exit 1
  fi
fi

# The launcher tells the clients it starts where to find it through a port
# file in this user's runtime folder, or in $TMPDIR or /tmp when there is
# none of this user's own (the launcher's rule). A file of another user's
# launcher there (a run as root) keeps it from writing its own.
runtime="${XDG_RUNTIME_DIR:-}"
if [[ "$runtime" != /* ]] || [ ! -d "$runtime" ] || [ ! -O "$runtime" ] ||
   [ -n "$(find "$runtime" -maxdepth 0 -perm /022 2>/dev/null)" ]; then
  runtime="${TMPDIR:-/tmp}"
fi
port_file="$runtime/tarnvale-launcher-port"
if [ "$(id -u)" -ne 0 ] && [ -e "$port_file" ] && [ ! -O "$port_file" ]; then
  echo "run.sh: $port_file belongs to $(stat -c %U "$port_file") (a launcher ran as that user): the demo's launcher" >&2
  echo "could not write its own, and the platform clients it starts would not find it. Remove the file" >&2
  echo "(sudo rm $port_file) and run scripts/run.sh again." >&2
  exit 1
fi

port="$(demo_vendor_port CMakePresets.json)"
if [ -z "$port" ]; then
  echo "run.sh: CMakePresets.json names no 127.0.0.1:<port> as the demo's vendor server (LAUNCHER_VENDOR_API_HOST)." >&2
  exit 1
fi
if port_taken "$port"; then
  echo "run.sh: another program already listens on 127.0.0.1:$port, where the demo's sample vendor must listen" >&2
  echo "(a demo of another checkout, perhaps); stop it and run scripts/run.sh again." >&2
  if command -v ss >/dev/null; then ss -Hltnp "( sport = :$port )" 2>/dev/null | sed 's/^/  /' >&2 || true; fi
  exit 1
fi

# Ctrl+C, SIGTERM or a closed terminal end the demo: the launcher, then the
# vendor. The launcher runs in the background so that this script can take
# the signal at once, rather than when the launcher ends.
launcher_pid=
end_demo() {
  if [ -n "$launcher_pid" ]; then
    kill -TERM "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
    launcher_pid=
  fi
  if [ -n "${vendor_pid:-}" ]; then stop_sample_vendor; vendor_pid=; fi
}
trap 'end_demo' EXIT
trap 'echo " run.sh: ending the demo." >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

scripts/setup.sh
scripts/build.sh demo

vendor_log="$build/demo-vendor.log"
start_sample_vendor "$build" "$port" "$vendor_log" || exit 1
echo "Sample vendor: http://127.0.0.1:$port serving $build/demo-vendor (log: $vendor_log)"

# The launcher works in the folder of its executable; give it one of its own.
mkdir -p "$build/demo-launcher" "$build/demo-data"
cp "$build/src/app/tarnvale-launcher" "$build/demo-launcher/tarnvale-launcher"
cat <<EOF
Opening the launcher (log: $build/demo-data/tarnvale-launcher/launcher.log); close its window, or press Ctrl+C here, to end the demo.
Download 微店 (weidian) with its 下载 button; a newer release of it is then one command away:
  $build/tools/sample-vendor publish $build/demo-vendor --client $build/tools/sample-client \\
    --key tests/install/keys/test_signing_private.pem --platform weidian --version 1.1.0
EOF
# The vendor is on this machine: never ask a proxy for it.
export no_proxy="127.0.0.1${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}"
APPDATA="$PWD/$build/demo-data" "$build/demo-launcher/tarnvale-launcher" &
launcher_pid=$!
status=0
wait "$launcher_pid" || status=$?
launcher_pid=
exit "$status"
