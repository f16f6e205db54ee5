#!/usr/bin/env python3
"""Runs our command and each peer in turn and reports the pairwise ratio.

    pairs.py [options] NAME=COMMAND NAME=COMMAND ...

The first NAME=COMMAND is ours; every later one is a peer. After one warm-up
run of every command (not counted), each round runs ours, then a peer, then
ours again, then the next peer (A B A C ...), so that every peer run has an
own run of ours right before it. A machine whose speed drifts during the call
moves both halves of a pair alike, so the ratio of a pair stays meaningful
where two separate series of runs would not. The report gives, per peer, the
median of the pairwise ratios with their spread (lowest and highest), next
to the median time and peak resident memory of each side.

A ratio above 1 always means ours is better: peer time / our time, or, with
--figure higher, our figure / the peer's.

Commands are shell text run by /bin/sh under /usr/bin/time. The wall time is
measured around the whole process; peak memory is /usr/bin/time's maximum
resident set size (the largest single process; a process started from this
Python program would inherit the interpreter's own peak).

Options:
  --rounds N      counted rounds (default 5)
  --warmup N      uncounted runs of every command first (default 1)
  --prepare SH    run before every run, not timed (e.g. empty the output)
  --check SH      run after our warm-up run; a failure stops everything
  --figure KIND   time (default): wall seconds, lower is better;
                  higher / lower: the first number on the last line the
                  command prints (e.g. requests per second), better as
                  named. Further NAME=NUMBER items on that line are reported
                  too, as medians per side and the median pairwise
                  difference (ours - peer) with its spread.
  --label TEXT    printed in front of the report
  --json FILE     append one JSON line per peer with the figures
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time


def parse_args():
    p = argparse.ArgumentParser(add_help=True, usage=__doc__)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--prepare", default="")
    p.add_argument("--check", default="")
    p.add_argument("--figure", choices=["time", "higher", "lower"], default="time")
    p.add_argument("--label", default="")
    p.add_argument("--json", default="")
    p.add_argument("commands", nargs="+")
    args = p.parse_args()
    named = []
    for item in args.commands:
        name, sep, command = item.partition("=")
        if not sep or not name or not command:
            p.error(f"expected NAME=COMMAND, got {item!r}")
        named.append((name, command))
    if len(named) < 2:
        p.error("give ours and at least one peer")
    args.named = named
    return args


class Runner:
    def __init__(self, args):
        self.args = args

    def shell(self, text):
        if text:
            subprocess.run(["/bin/sh", "-c", text], check=True, stdout=subprocess.DEVNULL)

    def once(self, command):
        """(figure, peak KiB, extra figures) of one run, or (None, exit code, {}) when it fails."""
        self.shell(self.args.prepare)
        capture = self.args.figure != "time"
        with tempfile.NamedTemporaryFile("r") as peak_file:
            start = time.perf_counter()
            proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file.name, "/bin/sh", "-c", command],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            lines = peak_file.read().strip().splitlines()
        if proc.returncode != 0:
            return None, proc.returncode, {}
        peak = int(lines[-1]) if lines and lines[-1].isdigit() else 0
        if not capture:
            return elapsed, peak, {}
        printed = proc.stdout.decode(errors="replace").strip().splitlines()
        values = []
        for item in printed[-1].split() if printed else []:
            name, _, text = item.rpartition("=")
            try:
                values.append((name, float(text)))
            except ValueError:
                pass
        if not values:
            return None, -1, {}
        return values[0][1], peak, dict(v for v in values[1:] if v[0])


def better_ratio(kind, ours, peer):
    if kind == "higher":
        return ours / peer
    return peer / ours  # time, lower


def show(kind, value):
    return f"{value:.3f} s" if kind == "time" else f"{value:.1f}"


def main():
    args = parse_args()
    run = Runner(args).once
    (our_name, our_cmd), peers = args.named[0], args.named[1:]

    usable = {}
    for index, (name, command) in enumerate(args.named):
        for _ in range(max(args.warmup, 1)):
            figure, extra, _ = run(command)
            if figure is None:
                break
        if figure is None:
            if index == 0:
                sys.exit(f"{args.label}: {our_name} failed in the warm-up (exit {extra})")
            usable[name] = f"n/a (exit {extra})"
            continue
        usable[name] = True
        if index == 0 and args.check:
            if subprocess.run(["/bin/sh", "-c", args.check]).returncode != 0:
                sys.exit(f"{args.label}: the check of {our_name}'s result failed")

    pairs = {name: [] for name, _ in peers}
    for _ in range(args.rounds):
        for name, command in peers:
            if usable[name] is not True:
                continue
            ours = run(our_cmd)
            other = run(command)
            if ours[0] is None or other[0] is None:
                sys.exit(f"{args.label}: a counted run failed ({our_name} {ours}, {name} {other})")
            pairs[name].append((ours, other))

    kind = args.figure
    label = f"{args.label}: " if args.label else ""
    all_ours = [p[0][:2] for runs in pairs.values() for p in runs]
    if all_ours:
        print(f"{label}{our_name} {show(kind, statistics.median(f for f, _ in all_ours))}"
              f", peak {statistics.median(k for _, k in all_ours) / 1024:.1f} MiB"
              f" ({len(all_ours)} runs, medians)")
    for name, _ in peers:
        if usable[name] is not True:
            print(f"  vs {name:<14} {usable[name]}")
            continue
        runs = pairs[name]
        ratios = sorted(better_ratio(kind, o[0], p[0]) for o, p in runs)
        median = statistics.median(ratios)
        peer_figure = statistics.median(p[0] for _, p in runs)
        peer_peak = statistics.median(p[1] for _, p in runs) / 1024
        our_figure = statistics.median(o[0] for o, _ in runs)
        our_peak = statistics.median(o[1] for o, _ in runs) / 1024
        print(f"  vs {name:<14} {show(kind, peer_figure):>10}  peak {peer_peak:6.1f} MiB"
              f"   ratio {median:.2f}x (spread {ratios[0]:.2f}-{ratios[-1]:.2f}, {len(ratios)} pairs)")
        differences = {}
        for extra in runs[0][0][2]:
            if all(extra in o[2] and extra in p[2] for o, p in runs):
                diffs = sorted(o[2][extra] - p[2][extra] for o, p in runs)
                mine = statistics.median(o[2][extra] for o, _ in runs)
                theirs = statistics.median(p[2][extra] for _, p in runs)
                differences[extra] = {"ours": mine, "peer": theirs, "difference": statistics.median(diffs),
                                      "low": diffs[0], "high": diffs[-1]}
                print(f"     {extra:<16} ours {mine:10.1f}  {name} {theirs:10.1f}  difference "
                      f"{statistics.median(diffs):+.1f} (spread {diffs[0]:+.1f} to {diffs[-1]:+.1f})")
        if args.json:
            with open(args.json, "a") as f:
                f.write(json.dumps({
                    "label": args.label, "ours": our_name, "peer": name,
                    "ratio": median, "low": ratios[0], "high": ratios[-1],
                    "our_figure": our_figure, "peer_figure": peer_figure,
                    "our_peak_mib": our_peak, "peer_peak_mib": peer_peak,
                    "our_peak_max_mib": max(o[1] for o, _ in runs) / 1024,
                    "extras": differences,
                }) + "\n")


if __name__ == "__main__":
    main()
