#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (default 60 s).
# A target <name>_fuzz starts from the seeds that build-fuzz/fuzz/<name>_seeds
# writes, when there is such a program, and uses fuzz/<name>.dict when there is one.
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
  stem="${name%_fuzz}"
  corpus="$(mktemp -d)"
  inputs=("$corpus")
  options=()
  if [ -x "build-fuzz/fuzz/${stem}_seeds" ]; then
    seeds="$corpus.seeds"
    "build-fuzz/fuzz/${stem}_seeds" "$seeds"
    inputs+=("$seeds")
  fi
  if [ -f "fuzz/$stem.dict" ]; then options+=("-dict=fuzz/$stem.dict"); fi
  echo "== $name (${seconds}s)"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 "${options[@]}" "${inputs[@]}" || status=1
  rm -rf "$corpus" "$corpus.seeds"
done
exit $status
