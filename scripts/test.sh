#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: the normal build,
# then the AddressSanitizer/UndefinedBehaviorSanitizer and ThreadSanitizer builds.
# LAUNCHER_TEST_PRESETS narrows the list (e.g. "default").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs="$(nproc)"
for preset in ${LAUNCHER_TEST_PRESETS:-default asan tsan}; do
  echo "== $preset"
  scripts/build.sh "$preset"
  ctest --preset "$preset" -j "$jobs"
done
