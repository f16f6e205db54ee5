#!/usr/bin/env bash
# Installs the launcher for the current user into ~/.local: what the build
# needs, then the production build (the vendor's signing key, no automation,
# no samples, no tests), built in build-production/. Running it again updates
# the program and leaves the platforms it installed alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset production
cmake --build --preset production
cmake --install build-production --prefix "$HOME/.local"
