#!/usr/bin/env bash
# Extraction throughput of unzip_to_dir next to unzip, bsdtar and 7zz on the
# same packages, in one run. One ~300 MiB tree of installed system files
# (libraries, headers, documentation: a mix of binaries and text) is packed
# once per method: Deflate, Deflate64, BZip2, LZMA and XZ by 7zz, and
# Zstandard by the driver (no installed tool writes it into a ZIP). Every
# contender extracts every package it can into a fresh folder; the best of
# ROUNDS wall times counts, and throughput is uncompressed bytes per second.
# The last column is our throughput divided by the contender's. Peak memory
# (maximum resident set) of our extraction is printed per method.
#
#   bench/extract.sh
#   SIZE_MIB=600 ROUNDS=5 bench/extract.sh
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib="${SIZE_MIB:-300}"
rounds="${ROUNDS:-3}"

source bench/lib.sh
require_tools 7zz unzip bsdtar python3

driver="$(build_driver extract_driver)"

work="$(mktemp -d "${TMPDIR:-/tmp}/extract-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$work/src" "$size_mib" <<'PY'
import os, shutil, sys
dest, limit = sys.argv[1], int(sys.argv[2]) << 20
roots = ["/usr/lib/x86_64-linux-gnu", "/usr/include", "/usr/share/doc", "/usr/lib", "/usr/share", "/usr/bin"]
total, seen = 0, set()
for root in roots:
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if path in seen or os.path.islink(path) or not os.path.isfile(path):
                continue
            seen.add(path)
            size = os.path.getsize(path)
            if size == 0 or size > 64 << 20 or total + size > limit:
                continue
            target = os.path.join(dest, os.path.relpath(path, "/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            try:
                shutil.copyfile(path, target)
            except OSError:
                continue
            total += size
            if total >= limit - (1 << 20):
                print(f"source tree: {total / 2**20:.0f} MiB")
                sys.exit(0)
print(f"source tree: {total / 2**20:.0f} MiB")
PY

echo "packing..."
for method in Deflate Deflate64 BZip2 LZMA XZ; do
  (cd "$work/src" && 7zz a -tzip -mm="$method" "../$method.zip" . >/dev/null)
done
"$driver" --pack-zstd "$work/Zstandard.zip" "$work/src"

python3 - "$work" "$rounds" "$driver" <<'PY'
import os, shutil, subprocess, sys, time
work, rounds, driver = sys.argv[1], int(sys.argv[2]), sys.argv[3]
src = os.path.join(work, "src")
total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(src) for f in fs)
out = os.path.join(work, "out")

contenders = {
    "ours":   lambda a: [driver, a, out],
    "unzip":  lambda a: ["unzip", "-qq", "-o", a, "-d", out],
    "bsdtar": lambda a: ["bsdtar", "-xf", a, "-C", out],
    "7zz":    lambda a: ["7zz", "x", "-y", "-bso0", "-bsp0", "-o" + out, a],
}

def run(cmd):
    """Wall seconds and peak resident KiB of one run, or None on failure."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["sync"])
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return elapsed, usage.ru_maxrss

def same_tree():
    r = subprocess.run(["diff", "-rq", src, out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0

print(f"uncompressed: {total / 1e6:.0f} MB, best of {rounds} rounds; MB/s (ours / contender)")
print(f"{'method':<11}{'packed MB':>10}{'ours':>9}{'peak RSS':>10}   " +
      "".join(f"{n:>18}" for n in contenders if n != "ours"))
for method in ["Deflate", "Deflate64", "BZip2", "LZMA", "XZ", "Zstandard"]:
    archive = os.path.join(work, method + ".zip")
    results = {}
    for name, make in contenders.items():
        best = None
        for _ in range(rounds):
            r = run(make(archive))
            if r is None:
                best = None
                break
            if best is None or r[0] < best[0]:
                best = (r[0], max(r[1], best[1]) if best else r[1])
        if best is not None and name == "ours" and not same_tree():
            sys.exit(f"{method}: our extraction differs from the source tree")
        results[name] = best
    ours = results["ours"]
    line = f"{method:<11}{os.path.getsize(archive) / 1e6:>10.0f}"
    line += f"{total / ours[0] / 1e6:>9.0f}{ours[1] / 1024:>8.0f}MB   " if ours else f"{'fail':>9}{'':>10}   "
    for name in contenders:
        if name == "ours":
            continue
        other = results[name]
        if other is None:
            line += f"{'n/a':>18}"
        else:
            speed = total / other[0] / 1e6
            ratio = f"{other[0] / ours[0]:.2f}x" if ours else "-"
            line += f"{speed:>10.0f} ({ratio:>5})"
    print(line)
PY
