#!/usr/bin/env bash
# Makes the benchmark packages for bench/extract.sh: one tree shaped like a
# real platform package, packed once per compression method, and a second
# tree of one big file packed the same way.
#
#   bench/package.sh OUT_DIR
#   SIZE_MIB=150 bench/package.sh OUT_DIR
#
# The tree (OUT_DIR/tree, about SIZE_MIB MiB, default 280) is taken from files
# that scripts/setup.sh installs, picked by a fixed rule so that the same
# machine always gives the same tree:
#   - a few large files: the biggest shared libraries of 16-40 MiB (at most 4),
#   - program binaries and libraries of 16 KiB to 8 MiB (about 40% of the rest),
#   - many small text files: headers and documentation (the remainder).
# OUT_DIR/big holds one file, the WebKitGTK library (about 90 MiB).
# Each tree is packed as METHOD.zip and big-METHOD.zip for Store, Deflate,
# Deflate64, BZip2, LZMA and XZ by 7zz at its default level, and for
# Zstandard (level 3) by the extraction driver, as no installed tool writes
# Zstandard into a ZIP archive.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:?usage: bench/package.sh OUT_DIR}"
size_mib="${SIZE_MIB:-280}"

source bench/lib.sh
require_tools 7zz python3
driver="$(build_driver extract_driver)"

rm -rf "$out/tree" "$out/big"
mkdir -p "$out/tree" "$out/big"
out="$(cd "$out" && pwd)"

python3 - "$out/tree" "$out/big" "$size_mib" <<'PY'
import os, shutil, sys
tree, big, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
MiB = 1 << 20

def files(roots, low, high):
    """Regular files (no links) with low <= size <= high, in path order."""
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                try:
                    size = os.path.getsize(path)
                except OSError:
                    continue
                if low <= size <= high and os.access(path, os.R_OK):
                    yield path, size

def take(candidates, budget, seen, prefix):
    taken = 0
    for path, size in candidates:
        if taken + size > budget:
            continue
        if path in seen:
            continue
        target = os.path.join(tree, prefix, os.path.relpath(path, "/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            shutil.copyfile(path, target)
        except OSError:
            continue
        seen.add(path)
        taken += size
        if taken >= budget - 64 * 1024:
            break
    return taken

seen = set()
libs = ["/usr/lib/x86_64-linux-gnu"]
# A few large ones; files of equal size are copies (the Mesa drivers), so one of each size.
large, sizes = [], set()
for path, size in sorted(files(libs, 16 * MiB, 40 * MiB), key=lambda f: (-f[1], f[0])):
    if size not in sizes and len(large) < 4:
        sizes.add(size)
        large.append((path, size))
used = take(large, limit // 2, seen, "app/lib")
binaries = take(files(["/usr/bin"] + libs, 16 * 1024, 8 * MiB), (limit - used) * 2 // 5, seen, "app")
text = take(files(["/usr/include", "/usr/share/doc"], 1, 256 * 1024), limit - used - binaries, seen, "app/share")
count = sum(len(f) for _, _, f in os.walk(tree))
print(f"tree: {(used + binaries + text) / MiB:.0f} MiB in {count} files "
      f"(large {used / MiB:.0f} MiB in {len(large)}, binaries {binaries / MiB:.0f} MiB, text {text / MiB:.0f} MiB)")
webkit = "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0"
shutil.copyfile(os.path.realpath(webkit), os.path.join(big, "libwebkit2gtk-4.1.so.0"))
print(f"big: {os.path.getsize(os.path.join(big, 'libwebkit2gtk-4.1.so.0')) / MiB:.0f} MiB in 1 file")
PY

for method in Store Deflate Deflate64 BZip2 LZMA XZ; do
  for kind in tree big; do
    name="$method.zip"
    [ "$kind" = big ] && name="big-$method.zip"
    rm -f "$out/$name"
    (cd "$out/$kind" && 7zz a -tzip -mm="$method" "$out/$name" . >/dev/null)
  done
done
"$driver" --pack-zstd "$out/Zstandard.zip" "$out/tree"
"$driver" --pack-zstd "$out/big-Zstandard.zip" "$out/big"
for f in "$out"/*.zip; do
  printf '  %-20s %5d MiB\n' "$(basename "$f")" "$(( $(stat -c %s "$f") >> 20 ))"
done
