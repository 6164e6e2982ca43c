#!/usr/bin/env python3
"""The formula job and a scan, serially, on forked workers and on a Dask LocalCluster, in one run.

    python3 benchmarks/workers.py [--r 1] [--workers 2] [--scan-points 1000] [--seed 1]
                                      [--family dbox --s 2 --symmetries --targets ...]
                                      [--repeat 5] [--no-dask]

Default: the README's main job, the double box with its left-right symmetry
at r=1, s=2 and the targets I(1,2,1,1,1,1,1,0,0) and I(1,1,1,1,1,1,1,0,-1)
(--r 3 for the larger system).

1. The command as a user runs it, `python3 -m ibpkit reconstruct ... --out
   X.json`, as a whole process: serially (--scheduler serial), on W forked
   workers (--workers W) and by default, --repeat times each, alternating;
   minimum and median wall seconds, and the CPU seconds of the process and
   its workers. The family's derivation is in the cache folder after the
   first run, as on a user's machine after the first command.
2. In one process, the reconstruction as the command runs it: learning (at
   2**63 - 25), then `ibpkit.reconstruct.reconstruct` with the learned
   equations, serially, on W forked workers (ibpkit.local_pool, what the
   commands use on one machine) and on a LocalCluster of W workers (what
   they used before, and what --dashboard gives); each timed from before
   learning to after the workers have stopped, with their start, the
   reductions, the client's glue and the rest apart.
3. A scan (`ibpkit.scan.run_scan`) of the same targets modulo 2**63 - 25
   with the learned equations, --scan-points points, the same three ways.

Prints Markdown tables on standard output; progress goes to standard error.
On a machine shared with other jobs, the workers share one scheduling
group's CPU with the client (Linux autogroup): only a quiet machine shows
what they gain.
"""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

from ibpkit import families, learn, points, reconstruct, reduction, rules, runs, scan
from ibpkit.cluster import cluster_dashboard
from ibpkit.local_pool import ForkPool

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
    parser.add_argument("--repeat", type=int, default=5, help="runs of each command (default 5)")
    parser.add_argument("--no-dask", action="store_true", help="leave out the LocalCluster")
    return parser.parse_args()


KINDS = ("serial", "forked", "dask")


def workers_of(kind, workers):
    """A context manager giving the client of `kind` (None serially)."""
    import contextlib

    if kind == "serial":
        return contextlib.nullcontext(None)
    if kind == "forked":
        return ForkPool(workers)
    return dask_client(workers)


def dask_client(workers):
    import contextlib

    from distributed import Client, LocalCluster

    @contextlib.contextmanager
    def client():
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                          **cluster_dashboard()) as local, Client(local) as c:
            yield c
    return client()


def plans_of(client):
    if client is None:
        return {}
    if isinstance(client, ForkPool):
        # forked workers inherit the plan laid out when learning: they lay out none
        return {"forked": "none (inherited)"}
    return client.run(learn.plans_made)


def formula_job(args, run, kind):
    """(seconds in all, workers' start, learning, Reconstruction, plans)."""
    start = time.perf_counter()
    learned = reduction.learn_run(run, points.make_point(run.family, 1, P63))
    reduction.point_seconds(run, learned)   # as the command does: lays out the plan
    learning = time.perf_counter() - start
    begun = time.perf_counter()
    with workers_of(kind, args.workers) as client:
        ready = time.perf_counter() - begun
        result = reconstruct.reconstruct(run,
                                         client=client, progress=False, seed=args.seed, learned=learned)
        plans = plans_of(client)
    return time.perf_counter() - start, ready, learning, result, plans


def scan_job(run, learned, count, kind, workers):
    """(seconds in all, workers' start, points reduced)."""
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "scan.jsonl")
        with workers_of(kind, workers) as client:
            ready = time.perf_counter() - start
            result = scan.run_scan(run, range(1, count + 1), out, client, progress=False, learned=learned)
    return time.perf_counter() - start, ready, len(result.reduced)


def command_times(args):
    """{setting: [(wall, cpu)]} of the reconstruct command, alternating."""
    settings = {"--scheduler serial": ["--scheduler", "serial"],
                "--workers %d" % args.workers: ["--workers", str(args.workers)], "default": []}
    argv = [sys.executable, "-m", "ibpkit", "reconstruct", args.family, "--r", str(args.r), "--s", str(args.s),
            "--targets", args.targets, "--seed", str(args.seed), "--quiet"]
    argv += ["--symmetries"] if args.symmetries else []
    times = {name: [] for name in settings}
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(argv + ["--out", os.path.join(folder, "warm.json")], check=True, capture_output=True)
        for _ in range(args.repeat):
            for name, extra in settings.items():
                before = os.times()
                start = time.perf_counter()
                subprocess.run(argv + extra + ["--out", os.path.join(folder, "x.json")], check=True,
                               capture_output=True)
                wall = time.perf_counter() - start
                after = os.times()
                times[name].append((wall, after.children_user + after.children_system
                                    - before.children_user - before.children_system))
    return times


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
    kinds = [k for k in KINDS if not (args.no_dask and k == "dask")]
    names = {"serial": "serial", "forked": "%d forked workers" % args.workers,
             "dask": "LocalCluster of %d" % args.workers}

    print("| the command, %s r=%d s=%d%s, %d runs | min wall | median wall | median CPU |"
          % (args.family, run.r, run.s, " with symmetries" if run.symmetries else "", args.repeat))
    print("|---|---|---|---|")
    print("the command, %d runs each ..." % args.repeat, file=sys.stderr, flush=True)
    for name, runs_ in command_times(args).items():
        walls, cpus = [w for w, _ in runs_], [c for _, c in runs_]
        print("| %s | %.2f s | %.2f s | %.2f s |" % (name, min(walls), statistics.median(walls),
                                                    statistics.median(cpus)))
    print()

    def row(what, cells):
        print("| %s | %s |" % (what, " | ".join(cells)))

    # Every job runs before any table is printed, and the Dask ones last: a
    # LocalCluster's processes go on using the CPU for a while after it stops.
    learned = reduction.learn_run(run, points.make_point(family, 1, P63))
    # what learning kept before its dependency trace, for the scan's "before"
    marked = learn.learn(run, points.make_point(family, 1, P63), selection="marked")
    jobs, scans, scans_before = {}, {}, {}
    for kind in kinds:
        print("formula job and scan, %s ..." % names[kind], file=sys.stderr, flush=True)
        jobs[kind] = formula_job(args, run, kind)
        scans[kind] = scan_job(run, learned, args.scan_points, kind, args.workers)
        scans_before[kind] = scan_job(run, marked, args.scan_points, kind, args.workers)

    print("| formula job in one process | %s |" % " | ".join(names[k] for k in kinds))
    print("|---|%s" % ("---|" * len(kinds)))
    row("whole job (learning, workers' start and stop included)", ["%.2f s" % jobs[k][0] for k in kinds])
    row("learning", ["%.2f s" % jobs[k][2] for k in kinds])
    row("starting the workers", ["-" if k == "serial" else "%.2f s" % jobs[k][1] for k in kinds])
    row("points (reconstruction + check)", ["%d + %d" % (jobs[k][3].points, jobs[k][3].check_points)
                                            for k in kinds])
    row("reductions (summed over the workers, / workers)",
        ["%.2f s" % (jobs[k][3].solve_seconds / (1 if k == "serial" else args.workers)) for k in kinds])
    row("client's glue (fractions, ansatz systems, CRT, formulas, check)",
        ["%.2f s" % jobs[k][3].glue_seconds for k in kinds])
    row("plans laid out per worker", ["-" if k == "serial" else
                                      ", ".join(str(n) for n in jobs[k][4].values()) for k in kinds])
    row("same formulas as serial", ["" if k == "serial" else
                                    "yes" if jobs[k][3].reductions == jobs["serial"][3].reductions else "NO"
                                    for k in kinds])
    print()

    print("| scan of %d points, learned, modulo 2**63 - 25 | %s |"
          % (args.scan_points, " | ".join(names[k] for k in kinds)))
    print("|---|%s" % ("---|" * len(kinds)))
    row("whole scan (workers' start and stop included)", ["%.2f s" % scans[k][0] for k in kinds])
    row("starting the workers", ["-" if k == "serial" else "%.2f s" % scans[k][1] for k in kinds])
    row("points per minute, whole scan", ["%.0f" % (60 * scans[k][2] / scans[k][0]) for k in kinds])
    row("against serial", ["%.2fx" % (scans["serial"][0] / scans[k][0]) for k in kinds])
    row("points per minute, the %d equations kept before (mark and sweep), against the %d "
        "kept now" % (len(marked.kinds), len(learned.kinds)),
        ["%.0f (%.2fx)" % (60 * scans_before[k][2] / scans_before[k][0],
                           scans_before[k][0] / scans[k][0]) for k in kinds])


if __name__ == "__main__":
    main()
