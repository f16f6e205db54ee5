#!/usr/bin/env bash
# Extraction speed and peak memory of unzip_to_dir next to unzip, bsdtar and
# 7zz (its default threads, and one thread with -mmt1) on the same packages,
# in one run. The packages come from bench/package.sh: a tree shaped like a
# platform package and a package of one big file, each packed once per
# method. Every contender extracts into an emptied folder after `sync`; our
# result is compared with the source tree once per package. Pairs run in
# turn (bench/pairs.py): the ratio is peer time / our time, the median of the
# pairs, with its spread.
#
#   bench/extract.sh
#   ROUNDS=3 METHODS="XZ LZMA" KINDS=tree bench/extract.sh
#   PACKAGES=/tmp/pkg bench/extract.sh        # reuse (or make once) packages there
#   BEFORE=/path/to/extract_driver bench/extract.sh   # also against an older build
#
# Goals printed at the end: against the best peer, at least 1.5x for every
# method and 3x for BZip2, LZMA and XZ on the tree; peak memory at most
# 64 MiB; on the big package no slower than BEFORE when it is given.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${ROUNDS:-5}"
methods="${METHODS:-Store Deflate Deflate64 BZip2 LZMA XZ Zstandard}"
kinds="${KINDS:-tree big}"
before="${BEFORE:-}"

source bench/lib.sh
require_tools 7zz unzip bsdtar python3 diff sync

driver="$(build_driver extract_driver)"

work="$(mktemp -d "${TMPDIR:-/tmp}/extract-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
packages="${PACKAGES:-$work/packages}"
[ -f "$packages/XZ.zip" ] && [ -f "$packages/big-XZ.zip" ] || bench/package.sh "$packages"
out="$work/out"
results="$work/results.jsonl"

for kind in $kinds; do
  for method in $methods; do
    archive="$packages/$method.zip"
    [ "$kind" = big ] && archive="$packages/big-$method.zip"
    peers=(
      "unzip=unzip -qq -o '$archive' -d '$out'"
      "bsdtar=bsdtar -xf '$archive' -C '$out'"
      "7zz=7zz x -y -bso0 -bsp0 '-o$out' '$archive'"
      "7zz-mmt1=7zz x -y -bso0 -bsp0 -mmt1 '-o$out' '$archive'"
    )
    [ -n "$before" ] && peers+=("before=exec '$before' '$archive' '$out'")
    compare_pairs --rounds "$rounds" --label "$kind $method" --json "$results" \
      --prepare "rm -rf '$out' && mkdir '$out' && sync" \
      --check "diff -r '$packages/$kind' '$out' >/dev/null" \
      "ours=exec '$driver' '$archive' '$out'" "${peers[@]}"
  done
done

python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
print("\nsummary (ratio = best peer's time / ours; median of pairs, spread)")
print(f"{'package':<20}{'best peer':<12}{'ratio':>7}  {'spread':<12}{'ours s':>8}{'peer s':>8}{'peak MiB':>10}  goal")
labels = []
for r in rows:
    if r["label"] not in labels:
        labels.append(r["label"])
for label in labels:
    mine = [r for r in rows if r["label"] == label]
    peers = [r for r in mine if r["peer"] != "before"]
    best = min(peers, key=lambda r: r["ratio"])
    peak = max(r["our_peak_max_mib"] for r in mine)
    kind, method = label.split()
    goals = []
    if kind == "tree":
        need = 3.0 if method in ("BZip2", "LZMA", "XZ") else 1.5
        goals.append(f"{'met' if best['ratio'] >= need else 'NOT met'} (>= {need}x)")
    goals.append(f"peak {'met' if peak <= 64 else 'NOT met'}")
    print(f"{label:<20}{best['peer']:<12}{best['ratio']:>6.2f}x  {best['low']:.2f}-{best['high']:.2f}   "
          f"{best['our_figure']:>8.3f}{best['peer_figure']:>8.3f}{peak:>10.1f}  {', '.join(goals)}")
    for r in mine:
        if r["peer"] == "before":
            print(f"{'':<20}{'before':<12}{r['ratio']:>6.2f}x  {r['low']:.2f}-{r['high']:.2f}   "
                  f"{r['our_figure']:>8.3f}{r['peer_figure']:>8.3f}{'':>10}  "
                  f"{'no slower: met' if r['ratio'] >= 0.97 else 'slower than before'}")
PY
