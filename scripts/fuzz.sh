#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (default 60 s).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh
# libFuzzer comes with clang, which only fuzzing needs.
scripts/install-packages.sh clang libclang-rt-14-dev
scripts/build.sh fuzz
status=0
for bin in build-fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"
  corpus="$(mktemp -d)"
  echo "== $name (${seconds}s)"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" || status=1
  rm -rf "$corpus"
done
exit $status
