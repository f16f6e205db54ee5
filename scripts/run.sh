#!/usr/bin/env bash
# The demo: installs what is needed, builds the demo (the launcher, the sample
# vendor, the sample client and its packages), starts the sample vendor on
# 127.0.0.1:80 -- the address the launcher asks when its own vendor cannot
# be reached -- and opens the launcher on your display. Closing the window
# ends the demo; platform clients you started keep running, as they would
# with the real launcher.
#
# Everything the demo writes stays in build-demo/: the launcher folder
# (build-demo/demo-launcher, with "platforms" and "temp"), its per-user data
# (build-demo/demo-data) and the vendor's folder (build-demo/demo-vendor).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display to open the launcher on (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "Run it from a desktop session, or under a virtual one: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

scripts/setup.sh
scripts/build.sh demo

build=build-demo
vendor_log="$build/demo-vendor.log"
"$build/tools/sample-vendor" serve "$build/demo-vendor" > "$vendor_log" 2>&1 &
vendor=$!
trap 'kill "$vendor" 2>/dev/null || true' EXIT
# Up once it answers; a vendor that could not listen has ended with its reason.
for _ in $(seq 100); do
  if ! kill -0 "$vendor" 2>/dev/null; then
    echo "run.sh: the sample vendor could not start:" >&2
    sed 's/^/  /' "$vendor_log" >&2
    exit 1
  fi
  curl -s -o /dev/null --noproxy '*' http://127.0.0.1/ && break
  sleep 0.1
done
echo "Sample vendor: http://127.0.0.1 serving $build/demo-vendor (log: $vendor_log)"

# The launcher works in the folder of its executable; give it one of its own.
mkdir -p "$build/demo-launcher" "$build/demo-data"
cp "$build/src/app/tarnvale-launcher" "$build/demo-launcher/tarnvale-launcher"
cat <<EOF
Opening the launcher. While it runs, a new release of a platform is one command away:
  $build/tools/sample-vendor publish $build/demo-vendor --client $build/tools/sample-client \\
    --key tests/install/keys/test_signing_private.pem --platform doudian --version 1.1.0
EOF
# The vendor is on this machine: never ask a proxy for it.
export no_proxy="127.0.0.1${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}"
APPDATA="$PWD/$build/demo-data" "$build/demo-launcher/tarnvale-launcher"
