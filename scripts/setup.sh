#!/usr/bin/env bash
# Installs everything the launcher needs to build, run and be tested on a
# fresh Debian 12 machine (as root, or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev
  nlohmann-json3-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # the installed desktop entry is checked against the desktop entry rules
  desktop-file-utils
  # fonts for the page's Latin and Chinese texts
  fonts-dejavu-core fonts-wqy-microhei
  # tests: GoogleTest, a headless X server with a session bus and a compositing
  # window manager, a browser for the page's behaviour suite, archive tools
  libgtest-dev libgmock-dev xvfb xauth dbus dbus-x11 x11-utils xdotool xfwm4 chromium 7zip zip unzip
  # WebKit's own WebDriver service, which drives the real window in the journey tests
  webkit2gtk-driver
  iproute2 util-linux ca-certificates openssl
  # fuzzing and benchmarks (bench/: timing, peak memory, peers of the ZIP
  # reader, a bare web view for the window's cost)
  clang libclang-rt-14-dev wrk nginx hyperfine time curl python3 libarchive-tools
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The page is built with Node; a machine that has a Node of its own keeps it.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The page's build and test packages, as its lock file lists them.
scripts/page-deps.sh
