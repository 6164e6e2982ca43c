#!/usr/bin/env python3
"""One learned point before and after native generation and corner learning, in one run.

    python3 benchmarks/pruned.py [--r 1 3] [--large] [--prime P] [--repeat 20]

For the double box with its left-right symmetry and the README's two targets,
I(1,2,1,1,1,1,1,0,0) and I(1,1,1,1,1,1,1,0,-1), at r=1 and r=3, s=2 (and r=4
with --large), modulo 2**63 - 25 by default:

- before: the equations that the mark and sweep on the whole system keeps,
  generated with NumPy (systems.SelectedEquations.values) and solved in full
  with ibpkit.solve, as every learned point was before;
- after: the equations that learning now keeps (those of the smallest seed
  corner that reduces the targets), generated natively from the compiled
  rules and solved by forward elimination and back substitution of the rows
  the targets reach (learn.reduce_pruned's native call);

each as generation, solve and their sum per point (the least of --repeat
runs over as many points), and the whole system's generation and solve once
for scale. Prints one Markdown table on standard output; progress goes to
standard error.
"""

import argparse
import os
import platform
import sys
import time


import ibpkit
from ibpkit import compiled_rules, families, learn, points, reduction, rules, runs, systems

TARGETS = "I(1,2,1,1,1,1,1,0,0);I(1,1,1,1,1,1,1,0,-1)"


def least(fn, points, clock=time.perf_counter):
    """The least time of fn(values) over the points, on `clock` (wall time
    by default; the process's CPU time shows what a loaded machine hides)."""
    times = []
    for values in points:
        start = clock()
        fn(values)
        times.append(clock() - start)
    return min(times)


def before(run, system, values):
    """The kept equations' layout of the whole system's mark and sweep."""
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), run.prime, origins=True)
    columns = [t for _, t in system.target_indices(run.targets) if t is not None]
    kept = learn.needed_equations(reduction, system.ptr, system.idx, columns)
    return systems.SelectedEquations(system.family, system.seeds[system.eq_seed[kept]], system.eq_kind[kept])


def measure(r, prime, repeat):
    """One row of the table for the seed bound r."""
    family = families.get_family("dbox")
    run = runs.make_run("dbox", r, 2, True, TARGETS, prime)
    values = points.make_point(family, 1, prime)
    start = time.perf_counter()
    system = systems.build_system(family, r, 2, values, True, prime=prime)
    whole_generation = time.perf_counter() - start
    start = time.perf_counter()
    ibpkit.solve((system.ptr, system.idx, system.val), prime)
    whole_solve = time.perf_counter() - start
    old = before(run, system, values)
    whole = system.n_equations
    system = None   # let the whole system go before the learning builds it again
    start = time.perf_counter()
    learned = reduction.learn_run(run, values)
    learning = time.perf_counter() - start
    plan = learn.laid_out(learned, family)
    sample = [points.make_point(family, seed, prime) for seed in range(2, 2 + repeat)]

    def old_solve(v):
        ibpkit.solve((old.ptr, old.idx, old.values(v, prime)[1]), prime)

    rules = compiled_rules.compile_rules(family, prime)
    arrays = {id(v): compiled_rules.point_array(family, v) for v in sample}
    old_gen = least(lambda v: old.values(v, prime), sample)
    old_total = least(old_solve, sample)
    new_gen = least(lambda v: plan.native.coefficients(rules, arrays[id(v)]), sample)
    new_total = least(lambda v: plan.native.solve(rules, arrays[id(v)]), sample)
    pruned = least(lambda v: learn.reduce_pruned(run, v, learned), sample)
    cpu = (least(old_solve, sample, time.process_time),
           least(lambda v: plan.native.solve(rules, arrays[id(v)]), sample, time.process_time))
    return (r, whole, len(old.kinds), len(learned.kinds), whole_generation, whole_solve, learning,
            (old_gen, old_total - old_gen, old_total), (new_gen, new_total - new_gen, new_total), pruned, cpu)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--r", type=int, nargs="+", default=[1, 3])
    parser.add_argument("--large", action="store_true", help="also r=4")
    parser.add_argument("--prime", type=int, default=2**63 - 25)
    parser.add_argument("--repeat", type=int, default=20, help="points per measurement")
    args = parser.parse_args(argv)
    rs = args.r + ([4] if args.large and 4 not in args.r else [])
    print("Command: `python3 benchmarks/pruned.py %s`\n" % " ".join(sys.argv[1:]))
    print("Machine: %s, %d cores; Python %s; load average %.1f at the start.\n"
          % (platform.machine(), os.cpu_count(), platform.python_version(), os.getloadavg()[0]))
    family = families.get_family("dbox")
    family.rules()   # derived once per process, before any timing
    rules.zero_sectors(family)
    rows = []
    for r in rs:
        print("dbox r=%d s=2 ..." % r, file=sys.stderr, flush=True)
        rows.append(measure(r, args.prime, args.repeat))
    print("dbox with symmetries, s=2, targets %s, modulo %d; per point, least of %d points.\n"
          % (TARGETS, args.prime, args.repeat))
    print("| r | equations | kept before | kept after | before: generate / solve / both | "
          "after: generate / solve / both | ratio | both, CPU time: before / after | reduce_pruned "
          "| learning | whole system: generate / solve |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r, whole, kept_old, kept_new, wg, ws, learning, old, new, pruned, cpu in rows:
        print("| %d | {:,} | {:,} | {:,} | %.1f / %.1f / %.1f ms | %.2f / %.1f / %.1f ms | %.1fx "
              "| %.1f / %.1f ms | %.1f ms | %.2f s | %.2f / %.2f s |".format(whole, kept_old, kept_new)
              % ((r,) + tuple(1e3 * x for x in old) + tuple(1e3 * x for x in new)
                 + (old[2] / new[2], 1e3 * cpu[0], 1e3 * cpu[1], 1e3 * pruned, learning, wg, ws)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
