#!/usr/bin/env bash
# Installs the dependencies, builds the launcher and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
exec build/src/app/tarnvale-launcher
