#!/usr/bin/env python3
"""Learned, pruned systems against full ones, measured in one run.

    python3 benchmarks/pruned.py [--points 400] [--full-points 40] [--large]

1. A serial scan (ibpkit.scan.run_scan, one process) of the double box with
   its left-right symmetry at r=1, s=2, targets: the top-sector integrals
   with at most one dot and at most one numerator, once with the learned
   equations and once with full systems: points per minute once started
   (learning excluded, reported apart), and one point's time split into
   generating, solving and the Python glue around them.
2. The double box at r=3, s=2 (and r=4, s=2 with --large) with the same kind
   of targets: the pruned system's size against the full one, and the
   native solve of each (best of five).

Prints Markdown tables on standard output; progress goes to standard error.
"""

import argparse
import os
import platform
import sys
import tempfile
import time

import ibpkit
from ibpkit import families
from ibpkit import points
from ibpkit import reduction
from ibpkit import runs
from ibpkit import scan
from ibpkit import systems
from ibpkit import learn


def top_targets(family):
    """The top-sector integrals with at most one dot and at most one numerator."""
    base = [1] * family.nprop + [0] * (family.n - family.nprop)
    out = [tuple(base)]
    for j in range(family.nprop):
        a = list(base)
        a[j] = 2
        out.append(tuple(a))
    for j in range(family.nprop, family.n):
        a = list(base)
        a[j] = -1
        out.append(tuple(a))
    return out


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def means(parts, repeat):
    """Mean seconds of each function in `parts`, called in turn `repeat`
    times: the shares of one point then add up, which minima need not."""
    total = [0.0] * len(parts)
    for _ in range(repeat):
        for k, fn in enumerate(parts):
            start = time.perf_counter()
            fn()
            total[k] += time.perf_counter() - start
    return [x / repeat for x in total]


def split_pruned(run, learned, values):
    """(generate, solve, total) mean seconds of one pruned point."""
    layout = learn._plan(learned).layout
    _, coefficients = layout.values(values, run.prime)
    return means([lambda: layout.values(values, run.prime),
                  lambda: ibpkit.solve((layout.ptr, layout.idx, coefficients), run.prime),
                  lambda: learn.reduce_pruned(run, values, learned)], 50)


def split_full(run, values):
    family = families.get_family(run.family)
    system = systems.build_system(family, run.r, run.s, values, run.symmetries, prime=run.prime)
    return means([lambda: systems.build_system(family, run.r, run.s, values, run.symmetries, prime=run.prime),
                  lambda: ibpkit.solve((system.ptr, system.idx, system.val), run.prime),
                  lambda: reduction.reduce_at(run, values)], 8)


def scan_rate(run, seeds, learned):
    with tempfile.TemporaryDirectory() as folder:
        result = scan.run_scan(run, seeds, os.path.join(folder, "scan.jsonl"), progress=False,
                               learned=learned)
    assert not result.failed, result.failed
    return 60.0 * len(result.reduced) / result.seconds, result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--points", type=int, default=400, help="points of the pruned scan")
    parser.add_argument("--full-points", type=int, default=40, help="points of the full scan")
    parser.add_argument("--large", action="store_true", help="also the double box at r=4, s=2")
    args = parser.parse_args(argv)

    family = families.get_family("dbox")
    targets = top_targets(family)
    print("Command: `python3 benchmarks/pruned.py %s`\n" % " ".join(sys.argv[1:]))
    print("Machine: %s, %d cores; Python %s.\n" % (platform.machine(), os.cpu_count(), platform.python_version()))

    run = runs.make_run("dbox", 1, 2, True, targets)
    family.rules()   # derived once per process, before any timing
    print("learning dbox r=1 s=2 ...", file=sys.stderr, flush=True)
    start = time.perf_counter()
    learned = reduction.learn_run(run, points.make_point(family, 1))
    t_learn = time.perf_counter() - start
    print("measuring the scans ...", file=sys.stderr, flush=True)
    rate_pruned, pruned = scan_rate(run, range(2, 2 + args.points), learned)
    rate_full, _ = scan_rate(run, range(2, 2 + args.full_points), None)
    values = points.make_point(family, 12345)
    gp, sp, tp = split_pruned(run, learned, values)
    gf, sf, tf = split_full(run, values)

    print("## Scan of dbox r=1 s=2 with symmetries, %d top-sector targets, serial\n" % len(targets))
    print("Learning (one full solve and the mark and sweep): %.2f s; %s.\n" % (t_learn, learned.describe()))
    print("| | full systems | learned equations | ratio |")
    print("|---|---|---|---|")
    print("| points per minute, once started | %.0f (%d points) | %.0f (%d points, %d unlucky) | %.1fx |"
          % (rate_full, args.full_points, rate_pruned, args.points, len(pruned.fallbacks),
             rate_pruned / rate_full))
    print("| one point: generate | %.1f ms (%.0f%%) | %.1f ms (%.0f%%) | |"
          % (gf * 1e3, 100 * gf / tf, gp * 1e3, 100 * gp / tp))
    print("| one point: solve (native) | %.1f ms (%.0f%%) | %.1f ms (%.0f%%) | |"
          % (sf * 1e3, 100 * sf / tf, sp * 1e3, 100 * sp / tp))
    print("| one point: Python glue | %.1f ms (%.0f%%) | %.1f ms (%.0f%%) | |"
          % ((tf - gf - sf) * 1e3, 100 * (tf - gf - sf) / tf, (tp - gp - sp) * 1e3, 100 * (tp - gp - sp) / tp))
    print("| one point in all | %.1f ms | %.1f ms | %.1fx |\n" % (tf * 1e3, tp * 1e3, tf / tp))

    print("## Pruned against full solves, the same targets\n")
    print("| system | equations full | kept | integrals full | kept | full solve | pruned solve | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for r in (3, 4) if args.large else (3,):
        print("learning dbox r=%d s=2 ..." % r, file=sys.stderr, flush=True)
        big = runs.make_run("dbox", r, 2, False, targets)
        values = points.make_point(family, 1)
        learned = reduction.learn_run(big, values)
        system = systems.build_system(family, r, 2, values, False)
        full = best(lambda: ibpkit.solve((system.ptr, system.idx, system.val)), 3)
        layout = learn._plan(learned).layout
        _, coefficients = layout.values(values)
        pruned_solve = best(lambda: ibpkit.solve((layout.ptr, layout.idx, coefficients)))
        print("| dbox r=%d s=2 | {:,} | {:,} | {:,} | {:,} | %.3f s | %.4f s | %.0fx |".format(
            system.n_equations, len(learned.kinds), system.n_integrals, len(layout.integrals))
            % (r, full, pruned_solve, full / pruned_solve))
        system = None  # let the whole system go before the next, larger one
    return 0


if __name__ == "__main__":
    sys.exit(main())
