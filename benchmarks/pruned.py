#!/usr/bin/env python3
"""Learned points before and after the dependency trace, in one run.

    python3 benchmarks/pruned.py [--r 1 3] [--large] [--prime P] [--repeat 20]
                                 [--pentabox examples/families/pentabox.yaml]

For the double box with its left-right symmetry and the README's two targets,
I(1,2,1,1,1,1,1,0,0) and I(1,1,1,1,1,1,1,0,-1), at r=1 and r=3, s=2 (and r=4
with --large), modulo 2**63 - 25 by default, and with --pentabox for the
pentagon-box's four targets at r=1, s=2, the learner is run twice at the
same point:

- before: learn(..., selection="marked"), the mark and sweep in the smallest
  seed corner that reduces the targets, as every learned file was made
  before the trace;
- after: learn(...), the default, which keeps only the equations whose
  echelon rows the targets' rows use (learn.traced_equations);

and for each: the equations kept, the learning time, and one learned point
generated and solved natively (the native call alone, and reduce_pruned as
a scan calls it: least and median over --repeat points, wall time, and the
least CPU time of the native call). The equations that the mark and sweep
keeps on the whole system, and the whole system's generation and solve,
are printed once for scale. Prints one Markdown table on standard output;
progress goes to standard error.
"""

import argparse
import os
import platform
import statistics
import sys
import time


import ibpkit
from ibpkit import compiled_rules, families, learn, points, rules, runs, systems

TARGETS = "I(1,2,1,1,1,1,1,0,0);I(1,1,1,1,1,1,1,0,-1)"
PENTABOX_TARGETS = ("I(2,1,1,1,1,1,1,1,0,0,0);I(1,1,1,1,1,1,1,1,-1,0,0);I(1,1,1,1,1,1,1,1,0,-1,0);"
                    "I(1,1,1,1,1,1,1,1,0,0,-1)")


def times(fn, points, clock=time.perf_counter):
    """fn(values)'s time at each of the points, on `clock` (wall time by
    default; the process's CPU time shows what a loaded machine hides)."""
    out = []
    for values in points:
        start = clock()
        fn(values)
        out.append(clock() - start)
    return out


def least(fn, points, clock=time.perf_counter):
    """The least time of fn(values) over the points, on `clock`."""
    return min(times(fn, points, clock))


def whole_sweep(run, system):
    """How many equations the mark and sweep keeps on the whole system."""
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), run.prime, origins=True)
    columns = [t for _, t in system.target_indices(run.targets) if t is not None]
    return len(learn.needed_equations(reduction, system.ptr, system.idx, columns))


def learned_point(run, values, selection, sample):
    """(kept, learning seconds, native call least, reduce_pruned least and
    median, native call least CPU) for the learner's `selection`."""
    family = run.family
    start = time.perf_counter()
    learned = learn.learn(run, values, selection)
    learning = time.perf_counter() - start
    plan = learn.laid_out(learned, family)
    rules = compiled_rules.compile_rules(family, run.prime)
    arrays = {id(v): compiled_rules.point_array(family, v) for v in sample}

    def native(v):
        plan.native.solve(rules, arrays[id(v)], generic=True)

    pruned = times(lambda v: learn.reduce_pruned(run, v, learned), sample)
    return (len(learned.kinds), learning, least(native, sample), min(pruned), statistics.median(pruned),
            least(native, sample, time.process_time))


def measure(run, repeat):
    """One row of the table for `run`."""
    family, prime = run.family, run.prime
    values = points.make_point(family, 1, prime)
    start = time.perf_counter()
    system = systems.build_system(family, run.r, run.s, values, run.symmetries, prime=prime)
    whole_generation = time.perf_counter() - start
    start = time.perf_counter()
    ibpkit.solve((system.ptr, system.idx, system.val), prime)
    whole_solve = time.perf_counter() - start
    swept = whole_sweep(run, system)
    whole = system.n_equations
    system = None   # let the whole system go before the learning builds it again
    sample = [points.make_point(family, seed, prime) for seed in range(2, 2 + repeat)]
    # each learned twice, the first time to warm the caches both use
    for selection in learn.SELECTIONS:
        learn.learn(run, values, selection)
    before, after = (learned_point(run, values, selection, sample) for selection in ("marked", "traced"))
    return whole, swept, before, after, whole_generation, whole_solve


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--r", type=int, nargs="+", default=[1, 3])
    parser.add_argument("--large", action="store_true", help="also r=4")
    parser.add_argument("--prime", type=int, default=2**63 - 25)
    parser.add_argument("--repeat", type=int, default=20, help="points per measurement")
    parser.add_argument("--pentabox", metavar="FILE",
                        help="also the pentagon-box of this family file (benchmarks/five_point.py "
                             "writes it) at r=1, s=2 with four targets, no symmetries")
    args = parser.parse_args(argv)
    rs = args.r + ([4] if args.large and 4 not in args.r else [])
    print("Command: `python3 benchmarks/pruned.py %s`\n" % " ".join(sys.argv[1:]))
    print("Machine: %s, %d cores; Python %s; load average %.1f at the start.\n"
          % (platform.machine(), os.cpu_count(), platform.python_version(), os.getloadavg()[0]))
    cases = [("dbox r=%d" % r, runs.make_run("dbox", r, 2, True, TARGETS, args.prime)) for r in rs]
    if args.pentabox:
        cases.append(("pentabox r=1", runs.make_run(args.pentabox, 1, 2, False, PENTABOX_TARGETS, args.prime)))
    rows = []
    for name, run in cases:
        print("%s s=%d ..." % (name, run.s), file=sys.stderr, flush=True)
        run.family.rules()   # derived once per process, before any timing
        rules.zero_sectors(run.family)
        rows.append((name,) + measure(run, args.repeat))
    print("dbox: with symmetries, s=2, targets %s; pentabox: s=2, targets %s; modulo %d; per point: "
          "%d points, least (and median) wall time.\n" % (TARGETS, PENTABOX_TARGETS, args.prime, args.repeat))
    print("| case | equations | kept: whole sweep / before / after | learning: before / after "
          "| native point: before / after | ratio | native point, CPU: before / after "
          "| reduce_pruned: before / after (median) | whole system: generate / solve |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, whole, swept, before, after, wg, ws in rows:
        print("| %s | {:,} | {:,} / {:,} / {:,} | %.2f / %.2f s | %.2f / %.2f ms | %.1fx | %.2f / %.2f ms "
              "| %.2f (%.2f) / %.2f (%.2f) ms | %.2f / %.2f s |".format(whole, swept, before[0], after[0])
              % (name, before[1], after[1], 1e3 * before[2], 1e3 * after[2], before[2] / after[2],
                 1e3 * before[5], 1e3 * after[5], 1e3 * before[3], 1e3 * before[4], 1e3 * after[3],
                 1e3 * after[4], wg, ws))
    return 0


if __name__ == "__main__":
    sys.exit(main())
