#!/usr/bin/env python3
"""The formula job and a scan, serially and on a LocalCluster, measured in one run.

    python3 benchmarks/workers.py [--r 1] [--workers 2] [--scan-points 1000] [--seed 1]
                                      [--family dbox --s 2 --symmetries --targets ...]

Default: the README's main job, the double box with its left-right symmetry
at r=1, s=2 and the targets I(1,2,1,1,1,1,1,0,0) and I(1,1,1,1,1,1,1,0,-1)
(--r 3 for the larger system). In one process:

1. The reconstruction as `python3 -m ibpkit reconstruct` runs it: learning
   (at 2**63 - 25), then `ibpkit.reconstruct.reconstruct` with the learned
   equations, serially and on a LocalCluster of W workers. The times are the
   whole job's, from before learning to after the cluster has stopped; the
   cluster's start, the workers' reductions (summed, over W), the client's
   glue per stage and the rest are shown apart, with how many plans each
   worker laid out (one per learned object is the aim).
2. A scan (`ibpkit.scan.run_scan`) of the same targets modulo 2**63 - 25
   with the learned equations, --scan-points points, serially and on the
   same kind of cluster, again with the cluster's start and stop counted.

The family's rules and zero sectors are derived once, before any timing,
and that time is printed apart (a fixed cost of every process that has not
derived them). Prints Markdown tables on standard output; progress goes to
standard error.
"""

import argparse
import os
import platform
import sys
import tempfile
import time

from ibpkit import families, learn, points, reconstruct, reduction, rules, runs, scan
from ibpkit.cluster import cluster_dashboard

P63 = 2**63 - 25
TARGETS = "I(1,2,1,1,1,1,1,0,0);I(1,1,1,1,1,1,1,0,-1)"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--family", default="dbox")
    parser.add_argument("--r", type=int, default=1)
    parser.add_argument("--s", type=int, default=2)
    parser.add_argument("--symmetries", action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument("--targets", default=TARGETS)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--scan-points", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    return parser.parse_args()


def cluster(workers):
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        **cluster_dashboard())


def formula_job(args, run, workers):
    """(seconds in all, cluster start, learning, Reconstruction, plans per
    worker or, serially, the process's CPU seconds)."""
    from distributed import Client

    start, cpu = time.perf_counter(), time.process_time()
    learned = reduction.learn_run(run, points.make_point(families.get_family(run.family), 1, P63))
    learning = time.perf_counter() - start
    if not workers:
        result = reconstruct.reconstruct(run.family, args.targets, run.r, run.s, run.symmetries, progress=False,
                                         seed=args.seed, learned=learned)
        return time.perf_counter() - start, 0.0, learning, result, time.process_time() - cpu
    begun = time.perf_counter()
    with cluster(workers) as local, Client(local) as client:
        ready = time.perf_counter() - begun
        result = reconstruct.reconstruct(run.family, args.targets, run.r, run.s, run.symmetries, client=client,
                                         progress=False, seed=args.seed, learned=learned)
        plans = client.run(learn.plans_made)
    return time.perf_counter() - start, ready, learning, result, plans


def scan_job(run, learned, points, workers):
    """(seconds in all, cluster start, points reduced, plans per worker)."""
    from distributed import Client

    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "scan.jsonl")
        if not workers:
            result = scan.run_scan(run, range(1, points + 1), out, progress=False, learned=learned)
            return time.perf_counter() - start, 0.0, len(result.reduced), {}
        with cluster(workers) as local, Client(local) as client:
            ready = time.perf_counter() - start
            result = scan.run_scan(run, range(1, points + 1), out, client, progress=False, learned=learned)
            plans = client.run(learn.plans_made)
    return time.perf_counter() - start, ready, len(result.reduced), plans


def main():
    args = parse_args()
    import flint
    import sympy

    print("Command: `python3 benchmarks/workers.py %s`\n" % " ".join(sys.argv[1:]))
    print("Machine: %s, %d cores; Python %s, flint %s, sympy %s; load average %.1f at the start.\n"
          % (platform.machine(), os.cpu_count(), platform.python_version(), flint.__version__,
             sympy.__version__, os.getloadavg()[0]))
    family = families.get_family(args.family)
    start = time.perf_counter()
    family.rules()
    rules.zero_sectors(family)
    print("Deriving the family's rules and zero sectors (SymPy, once per process): %.2f s.\n"
          % (time.perf_counter() - start))
    run = runs.make_run(args.family, args.r, args.s, args.symmetries, args.targets, P63)

    print("| formula job, %s r=%d s=%d%s | serial | %d workers |"
          % (run.family, run.r, run.s, " with symmetries" if run.symmetries else "", args.workers))
    print("|---|---|---|")
    jobs = []
    for workers in (0, args.workers):
        print("formula job on %s ..." % ("%d workers" % workers if workers else "one process"),
              file=sys.stderr, flush=True)
        jobs.append(formula_job(args, run, workers))
    (total_1, _, learn_1, res_1, cpu_1), (total_w, ready_w, learn_w, res_w, plans_w) = jobs

    def row(what, one, many):
        print("| %s | %s | %s |" % (what, one, many))

    row("whole job (learning, cluster start and stop included)", "%.2f s" % total_1, "%.2f s" % total_w)
    row("CPU time of this process (what a quiet machine would take)", "%.2f s" % cpu_1, "")
    row("learning", "%.2f s" % learn_1, "%.2f s" % learn_w)
    row("starting the cluster", "-", "%.2f s" % ready_w)
    row("points (reconstruction + check)", "%d + %d" % (res_1.points, res_1.check_points),
        "%d + %d" % (res_w.points, res_w.check_points))
    row("reductions (summed over the workers, / workers)", "%.2f s" % res_1.solve_seconds,
        "%.2f s" % (res_w.solve_seconds / args.workers))
    row("one reduction (mean, the check's full solves included)",
        "%.1f ms" % (1e3 * res_1.solve_seconds / (res_1.points + res_1.check_points)),
        "%.1f ms" % (1e3 * res_w.solve_seconds / (res_w.points + res_w.check_points)))
    row("client's glue (fractions, ansatz systems, CRT, formulas, check)", "%.2f s" % res_1.glue_seconds,
        "%.2f s" % res_w.glue_seconds)
    row("the rest (Dask, waiting for a stage's last batch)",
        "%.2f s" % (res_1.seconds - res_1.solve_seconds - res_1.glue_seconds),
        "%.2f s" % (res_w.seconds - res_w.solve_seconds / args.workers - res_w.glue_seconds))
    row("plans laid out per worker", "-", ", ".join(str(n) for n in plans_w.values()))
    row("same formulas", "", "yes" if res_1.reductions == res_w.reductions else "NO")
    print()

    learned = reduction.learn_run(run, points.make_point(family, 1, P63))
    print("| scan with the learned equations, modulo 2**63 - 25 | serial | %d workers |" % args.workers)
    print("|---|---|---|")
    scans = []
    for workers in (0, args.workers):
        print("scan on %s ..." % ("%d workers" % workers if workers else "one process"), file=sys.stderr,
              flush=True)
        scans.append(scan_job(run, learned, args.scan_points, workers))
    (t1, _, n1, _), (tw, rw, nw, pw) = scans
    row("points", "%d" % n1, "%d" % nw)
    row("whole scan (cluster start and stop included)", "%.2f s" % t1, "%.2f s" % tw)
    row("starting the cluster", "-", "%.2f s" % rw)
    row("points per minute, whole scan", "%.0f" % (60 * n1 / t1), "%.0f" % (60 * nw / tw))
    row("plans laid out per worker", "-", ", ".join(str(n) for n in pw.values()))


if __name__ == "__main__":
    main()
