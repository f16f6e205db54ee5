#!/usr/bin/env bash
# Speed of the package digest check next to `openssl dgst -sha256` and
# `sha256sum` on the same 512 MiB file, in one run. The file is read once
# beforehand so every contender hashes from the page cache. Pairs run in turn
# (bench/pairs.py): the ratio is the peer's time / ours, median of the pairs.
#
#   bench/digest.sh
#   SIZE_MIB=1024 ROUNDS=5 bench/digest.sh
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib="${SIZE_MIB:-512}"
rounds="${ROUNDS:-5}"

source bench/lib.sh
require_tools openssl sha256sum python3

driver="$(build_driver digest_driver)"

work="$(mktemp -d "${TMPDIR:-/tmp}/digest-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
file="$work/package.zip"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null
expected="$(sha256sum "$file" | cut -d' ' -f1)"

compare_pairs --rounds "$rounds" --label "digest of $size_mib MiB" \
  "sha256_file_matches=exec '$driver' '$file' '$expected'" \
  "openssl=exec openssl dgst -sha256 '$file'" "sha256sum=exec sha256sum '$file'"
echo "goal: ratio to openssl >= 0.95"
