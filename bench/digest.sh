#!/usr/bin/env bash
# Throughput of the package digest check next to `openssl dgst -sha256` and
# `sha256sum` on the same 512 MiB file, in one run. The file is read once
# beforehand so every contender hashes from the page cache; each contender
# runs ROUNDS times and its best round counts.
#
#   bench/digest.sh
#   SIZE_MIB=1024 ROUNDS=5 bench/digest.sh
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib="${SIZE_MIB:-512}"
rounds="${ROUNDS:-3}"

source bench/lib.sh
require_tools openssl sha256sum python3

driver="$(build_driver digest_driver)"

work="$(mktemp -d "${TMPDIR:-/tmp}/digest-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
file="$work/package.zip"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null
expected="$(sha256sum "$file" | cut -d' ' -f1)"

# Best wall time of a command over the rounds, in seconds.
best_of() {
  local best="" t
  for _ in $(seq "$rounds"); do
    t="$(python3 - "$@" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(f"{time.perf_counter() - start:.6f}")
PY
)"
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best="$t"; fi
  done
  echo "$best"
}

t_openssl="$(best_of openssl dgst -sha256 "$file")"
t_sha256sum="$(best_of sha256sum "$file")"
t_driver="$(best_of "$driver" "$file" "$expected")"

python3 - "$size_mib" "$t_openssl" "$t_sha256sum" "$t_driver" <<'PY'
import sys
mib = int(sys.argv[1])
rows = [("openssl dgst -sha256", float(sys.argv[2])),
        ("sha256sum", float(sys.argv[3])),
        ("sha256_file_matches", float(sys.argv[4]))]
size = mib * 1024 * 1024
print(f"file: {mib} MiB, best of rounds, page cache warm")
for name, secs in rows:
    print(f"  {name:22s} {secs:8.3f} s  {size / secs / 1e9:6.2f} GB/s")
ratio = rows[0][1] / rows[2][1]
print(f"sha256_file_matches / openssl dgst: {ratio:.2f} (goal >= 0.95)")
PY
