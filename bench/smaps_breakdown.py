#!/usr/bin/env python3
"""Where the launcher's extra resident memory lies, mapping by mapping.

    smaps_breakdown.py FOLDER

FOLDER holds the smaps copies the page timer wrote (PAGE_TIMER_SMAPS), named
<program>.<run>.<kind> with kind ui, web or net (bench/window.sh with
BREAKDOWN=FOLDER). For each kind, the resident memory of every mapping (a
library or program by file name, [heap], [stack], anonymous memory as
[anon]) is averaged over the runs of each program, and the mappings where the
launcher (and an older build, with BEFORE) and the bare window differ most
are printed, program minus bare.
"""
import collections
import os
import re
import sys

MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def resident_by_mapping(path):
    totals = collections.Counter()
    name = None
    with open(path) as f:
        for line in f:
            if MAPPING.match(line):
                fields = line.split(None, 5)
                name = os.path.basename(fields[5].strip()) if len(fields) > 5 else "[anon]"
                if name.startswith("[stack"):
                    name = "[stack]"
            elif line.startswith("Rss:") and name:
                totals[name] += int(line.split()[1])
    return totals


def averages(paths):
    total = collections.Counter()
    for path in paths:
        total.update(resident_by_mapping(path))
    return {name: kib / len(paths) for name, kib in total.items()}


def main():
    folder = sys.argv[1]
    runs = collections.defaultdict(list)  # (program, kind) -> paths
    for entry in sorted(os.listdir(folder)):
        program, _, rest = entry.partition(".")
        kind = rest.rpartition(".")[2]
        if kind in ("ui", "web", "net"):
            runs[(program, kind)].append(os.path.join(folder, entry))
    programs = sorted({program for program, _ in runs})
    if "bare_window" not in programs or len(programs) < 2:
        sys.exit(f"no launcher and bare window runs in {folder}")
    for ours, kind in ((p, k) for p in programs if p != "bare_window" for k in ("ui", "web", "net")):
        if not runs[(ours, kind)] or not runs[("bare_window", kind)]:
            continue
        a, b = averages(runs[(ours, kind)]), averages(runs[("bare_window", kind)])
        rows = sorted(((a.get(n, 0) - b.get(n, 0), n) for n in set(a) | set(b)), key=lambda r: -abs(r[0]))
        print(f"{kind}: {ours} {sum(a.values()) / 1024:.1f} MiB, bare {sum(b.values()) / 1024:.1f} MiB, "
              f"difference {(sum(a.values()) - sum(b.values())) / 1024:+.2f} MiB "
              f"({len(runs[(ours, kind)])} and {len(runs[('bare_window', kind)])} runs)")
        for diff, name in rows[:15]:
            if abs(diff) < 32:
                break
            print(f"  {diff / 1024:+6.2f}  {a.get(name, 0) / 1024:7.2f} {b.get(name, 0) / 1024:7.2f}  {name}")


if __name__ == "__main__":
    main()
