#!/usr/bin/env bash
# Installs what building the launcher, its tests and the demo need on a
# fresh Debian 12 machine (as root, or with sudo available), and the page's
# npm packages. The benchmarks install their peers themselves on first use
# (bench/lib.sh), scripts/fuzz.sh its compiler; nothing installed here
# starts a service (scripts/install-packages.sh).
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
  # window manager, a browser for the page's behaviour suite, the archivers
  # and Python that make the ZIP reader's test archives
  libgtest-dev libgmock-dev xvfb xauth dbus dbus-x11 x11-utils xdotool xfwm4 chromium 7zip zip python3
  appstream
  # WebKit's own WebDriver service, which drives the real window in the journey tests
  webkit2gtk-driver
  iproute2 util-linux ca-certificates openssl
  # the demo asks its sample vendor whether it is up
  curl
)
# The page is built with Node; a machine that has a Node of its own keeps it.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
scripts/install-packages.sh "${packages[@]}"

# The page's build and test packages, as its lock file lists them.
scripts/page-deps.sh
