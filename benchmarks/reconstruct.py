#!/usr/bin/env python3
"""What a reconstruction of formulas costs, beside a scan of the same system.

    python3 benchmarks/reconstruct.py [--workers 2] [--scan-points 32] [--seed 1]
                                      [--family dbox --r 1 --s 2 --symmetries --targets ...]

Default: the double box with its left-right symmetry (r=1, s=2), the top-sector
integrals with one dot and with one numerator onto its 8 masters, as functions
of d, s and t.  In one run, on W worker processes forked as the commands fork them:

1. `ibpkit.reconstruct.reconstruct`: points, primes, total time; points per
   minute of its reductions (all points, the check's included, over the time
   from the first to the last reduction's end); the time split into
   reductions (the workers' reduce_at calls, summed, divided by W),
   reconstruction glue (Thiele fractions, ansatz systems, CRT, rational
   reconstruction, SymPy formulas and the check's evaluation, in the client)
   and what is left (the workers, waiting for the last batch of a stage);
2. scans (`ibpkit.scan.run_scan`) of the same targets modulo 2**63 - 25,
   the prime size the reconstruction works at, on the same workers: with the
   learned equations (8 x --scan-points points) and with full systems
   (--scan-points points): points per minute;
3. in this process, one point split into generating the equations and
   solving them, best of three: the whole system and the learned equations
   generated with NumPy and solved with ibpkit.solve, and the learned
   equations as every point runs them, generated and solved natively.

Prints one Markdown table per part on standard output; progress goes to
standard error.

    python3 benchmarks/reconstruct.py --compare dbox,pentagon,pentabox [--workers 0]

instead compares the dense ansatz with sparse interpolation on the same
targets, one after the other in one run (the double box on a LocalCluster
of --workers processes, or serially with --workers 0; the five-point
families serially): the double box's nine targets, the
one-loop pentagon's I(2,2,1,1,1) and I(3,1,1,1,1) at r=2, and the
pentagon-box's top sector with one dot and with each numerator at r=1,
s=2 (family files written by benchmarks/five_point.py).  For each: the method, the
points by stage, the primes, the time, and the time of each stage split
into reductions and glue.  A dense ansatz that would not fit in memory is
reported as refused, with its size.  --points-folder keeps every run's
points so that an interrupted comparison resumes.

    python3 benchmarks/reconstruct.py --command [--repeat 5]

instead times the README's main job as a whole command (`python3 -m ibpkit
reconstruct dbox --symmetries --targets "I(1,2,1,1,1,1,1,0,0);
I(1,1,1,1,1,1,1,0,-1)" --out dbox.json`), serially and with --workers 2,
before and after in one run, the variants alternating, --repeat times each
after one run that warms the cache folder: wall time and CPU time (the
command's and its workers', as /usr/bin/time counts them), least and median.
Before: the formulas written by SymPy's cancel, factor and printer, SymPy
imported beside the points as the command did (formulas.formula and
formulas.formula_text, which stay in the package); after: the command as it
is, its formulas factored by FLINT and SymPy not imported.
"""

import argparse
import os
import platform
import random
import sys
import tempfile
import time

from ibpkit import cluster
from ibpkit.runs import make_run
from ibpkit import families
from ibpkit import points
from ibpkit import reconstruct
from ibpkit import reduction
from ibpkit import runs
from ibpkit import scan
from ibpkit import systems

DBOX_TARGETS = ";".join(
    ["I(%s,0,0)" % ",".join("2" if j == i else "1" for j in range(7)) for i in range(7)]
    + ["I(1,1,1,1,1,1,1,-1,0)", "I(1,1,1,1,1,1,1,0,-1)"])
P63 = 2**63 - 25


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--family", default="dbox")
    parser.add_argument("--r", type=int, default=1)
    parser.add_argument("--s", type=int, default=2)
    parser.add_argument("--symmetries", action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument("--targets", default=DBOX_TARGETS)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--scan-points", type=int, default=32)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--compare", default=None,
                        help="comma-separated cases among dbox, pentagon, pentabox")
    parser.add_argument("--methods", default="dense,sparse")
    parser.add_argument("--points-folder", default=None)
    parser.add_argument("--command", action="store_true",
                        help="time the README's main job as a whole command, before and after")
    parser.add_argument("--repeat", type=int, default=5)
    return parser.parse_args()


COMPARE = {
    "dbox": ("dbox", DBOX_TARGETS, 1, 2, True),
    "pentagon": ("pentagon", "I(2,2,1,1,1);I(3,1,1,1,1)", 2, 1, False),
    "pentabox": ("pentabox", None, 1, 2, False),
}


def compare(args):
    """Dense against sparse on the chosen cases: one Markdown table of the
    runs, one of their stages."""
    import contextlib

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import five_point

    folder = tempfile.mkdtemp(prefix="five-point-")
    paths = five_point.write_families(folder)
    runs, stages = [], []
    with contextlib.ExitStack() as stack:
        workers = None
        if args.workers > 0:
            workers = stack.enter_context(cluster.dask_client(None, args.workers))
        for case in args.compare.split(","):
            family, targets, r, s, symmetries = COMPARE[case]
            family = paths.get(family, family)
            # the five-point families run serially, as the comparison they answer
            client = workers if case == "dbox" else None
            targets = targets or five_point.PENTABOX_TARGETS
            for method in args.methods.split(","):
                points_file = None
                if args.points_folder:
                    points_file = os.path.join(args.points_folder, "%s-%s.jsonl" % (case, method))
                start = time.perf_counter()
                try:
                    result = reconstruct.reconstruct(make_run(family, r, s, symmetries, targets),
                                                     client=client, seed=args.seed, method=method,
                                                     points_file=points_file)
                except reconstruct.ReconstructionError as exc:
                    runs.append("| %s | %s | refused: %s | | | |" % (case, method, exc))
                    print("%s %s: %s" % (case, method, exc), file=sys.stderr)
                    continue
                runs.append(run_row(case, result, time.perf_counter() - start))
                stages += ["| %s | %s | %s | %d | %.1f | %.1f | %.1f |"
                           % (case, result.method, name, st["points"], st["solve_seconds"],
                              st["reduce_seconds"], st["glue_seconds"])
                           for name, st in result.stages.items()]
    print("| case | method | points (reduced + read back + check) | primes | time | "
          "reductions / glue |")
    print("|---|---|---|---|---|---|")
    print("\n".join(runs))
    print()
    print("| case | method | stage | points | solve s | reduce s (wall) | glue s |")
    print("|---|---|---|---|---|---|---|")
    print("\n".join(stages))


def run_row(case, result, seconds):
    return ("| %s | %s | %d + %d + %d | %d + 1 | %.1f s | %.1f s / %.1f s |"
            % (case, result.method, result.points, result.resumed, result.check_points,
               len(result.primes), seconds, result.solve_seconds, result.glue_seconds))


def one_point_split(run, seed, learned):
    """[(what, equations, generation s, solve s)] of one point, best of three
    each: the whole system and the learned equations generated with NumPy
    and solved with ibpkit.solve, and the learned equations as every point
    of a reconstruction or scan runs them (generated and solved natively;
    the solve is the whole call less the generation on its own)."""
    import ibpkit
    from ibpkit import compiled_rules, learn

    family = families.get_family(run.family)
    rng = random.Random(seed)
    values = {k: rng.randrange(2, run.prime) for k in ["d"] + list(family.invariants)}
    plan = learn.laid_out(learned, family)
    layout = plan.layout

    def whole():
        system = systems.build_system(family, run.r, run.s, values, run.symmetries, prime=run.prime)
        return (system.ptr, system.idx, system.val), system.n_equations

    def kept():
        _, coefficients = layout.values(values, run.prime)
        return (layout.ptr, layout.idx, coefficients), len(layout.kinds)

    def best(call):
        call()  # warm up
        times = []
        for _ in range(3):
            start = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - start)
        return min(times), out

    out = []
    for what, generate in (("whole system, NumPy", whole), ("learned equations, NumPy", kept)):
        gen, (arrays, equations) = best(generate)
        sol, _ = best(lambda: ibpkit.solve(arrays, run.prime))
        out.append((what, equations, gen, sol))
    if plan.native is not None:
        rules = compiled_rules.compile_rules(family, run.prime)
        point = compiled_rules.point_array(family, values)
        gen, _ = best(lambda: plan.native.coefficients(rules, point))
        both, _ = best(lambda: plan.native.solve(rules, point))
        out.append(("learned equations, native (every point)", len(layout.kinds), gen,
                    max(both - gen, 0.0)))
    return out


README_TARGETS = "I(1,2,1,1,1,1,1,0,0);I(1,1,1,1,1,1,1,0,-1)"

#: the command with its formulas written by SymPy, as before FLINT wrote them
SYMPY_WRITES = """
import sys
import threading

from ibpkit.cli import main
from ibpkit.cli import reconstruct as command
from ibpkit.local_pool import ForkPool
from ibpkit.reconstruct import formulas

expanded = formulas.written
reconstruct = command.reconstruct


def import_sympy():
    thread = threading.Thread(target=lambda: __import__("sympy"))
    thread.start()
    return thread


def importing(run, client=None, **kwargs):
    # SymPy imported beside the points, once the workers are forked
    if isinstance(client, ForkPool):
        client.when_forked(import_sympy)
    else:
        import_sympy()
    return reconstruct(run, client=client, **kwargs)


def written(family, degree, ansatz, coefficients, expr=None):
    if formulas.large(family, coefficients):
        return expanded(family, degree, ansatz, coefficients, expr)
    return formulas.formula_text(formulas.formula(family, degree, ansatz, coefficients))


formulas.written = written
command.reconstruct = importing
sys.exit(main(sys.argv[1:]))
"""


def command_times(argv, before):
    """(wall s, CPU s of the command and its children) of one run."""
    import resource
    import subprocess

    code = ["-c", SYMPY_WRITES] if before else ["-m", "ibpkit"]
    ahead = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([sys.executable] + code + argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - ahead.ru_utime) + (after.ru_stime - ahead.ru_stime)


def command(args):
    """The README's main job, before and after, serially and on 2 workers:
    one Markdown table."""
    import statistics

    folder = tempfile.mkdtemp(prefix="readme-job-")
    base = ["reconstruct", "dbox", "--symmetries", "--targets", README_TARGETS,
            "--out", os.path.join(folder, "dbox.json")]
    variants = [("before", True, []), ("after", False, []),
                ("before, --workers 2", True, ["--workers", "2"]),
                ("after, --workers 2", False, ["--workers", "2"])]
    command_times(base, False)    # warms the cache folder
    seen = {name: [] for name, _, _ in variants}
    for k in range(args.repeat):
        for name, before, extra in variants:
            seen[name].append(command_times(base + extra, before))
            print("run %d: %s %.2f s wall, %.2f s CPU" % ((k + 1, name) + seen[name][-1]),
                  file=sys.stderr)
    print("| README job, whole command | wall: least (median) | CPU: least (median) |")
    print("|---|---|---|")
    for name, _, _ in variants:
        walls, cpus = [w for w, _ in seen[name]], [c for _, c in seen[name]]
        print("| %s | %.2f (%.2f) s | %.2f (%.2f) s |"
              % (name, min(walls), statistics.median(walls), min(cpus), statistics.median(cpus)))


def main():
    args = parse_args()
    if args.command:
        print("Command: `python3 benchmarks/reconstruct.py %s`" % " ".join(sys.argv[1:]))
        print()
        print("Machine: %s, %d cores; Python %s; load average %.1f at the start."
              % (platform.processor() or platform.machine(), os.cpu_count(),
                 platform.python_version(), os.getloadavg()[0]))
        print()
        command(args)
        return
    if args.compare:
        print("Command: `python3 benchmarks/reconstruct.py %s`" % " ".join(sys.argv[1:]))
        print()
        compare(args)
        return
    import flint
    import sympy

    print("Command: `python3 benchmarks/reconstruct.py %s`" % " ".join(sys.argv[1:]))
    print()
    print("Machine: %s, %d cores; Python %s, flint %s, sympy %s."
          % (platform.processor() or platform.machine(), os.cpu_count(), platform.python_version(),
             flint.__version__, sympy.__version__))
    print()
    run = runs.make_run(args.family, args.r, args.s, args.symmetries, args.targets, P63)
    learned = reduction.learn_run(run, points.make_point(run.family, 1, P63))
    print("System: %s r=%d s=%d%s, %d targets; learned equations: %s."
          % (args.family, run.r, run.s, " with symmetries" if run.symmetries else "",
             len(run.targets), learned.describe()))
    print()
    with cluster.dask_client(None, args.workers) as client:   # the commands' forked workers
        result = reconstruct.reconstruct(run,
                                         client=client, seed=args.seed)
        all_points = result.points + result.check_points
        rest = result.seconds - result.solve_seconds / args.workers - result.glue_seconds
        print("| reconstruction | value |")
        print("|---|---|")
        print("| masters x targets | %d x %d |" % (len(result.masters), len(result.reductions)))
        print("| points (reconstruction + check) | %d + %d |" % (result.points, result.check_points))
        print("| primes (reconstruction + check) | %d + 1 |" % len(result.primes))
        print("| total time, %d workers | %.1f s |" % (args.workers, result.seconds))
        print("| points per minute (all points over the total time) | %.1f |"
              % (60.0 * all_points / result.seconds))
        print("| reductions: workers' reduce_at time / %d | %.1f s (%.0f%%) |"
              % (args.workers, result.solve_seconds / args.workers,
                 100.0 * result.solve_seconds / args.workers / result.seconds))
        print("| reconstruction glue in the client | %.1f s (%.0f%%) |"
              % (result.glue_seconds, 100.0 * result.glue_seconds / result.seconds))
        print("| the rest: workers, stage tails, learning | %.1f s (%.0f%%) |"
              % (rest, 100.0 * rest / result.seconds))
        print("| one reduce_at on a worker (mean) | %.2f s |" % (result.solve_seconds / all_points))
        print()

        print("| scan of the same system at 2**63 - 25 | learned equations | full systems |")
        print("|---|---|---|")
        rows = []
        for use, count in ((learned, 8 * args.scan_points), (None, args.scan_points)):
            with tempfile.TemporaryDirectory() as folder:
                out = os.path.join(folder, "scan.jsonl")
                scanned = scan.run_scan(run, range(1, count + 1), out, client, learned=use)
            rows.append((len(scanned.reduced), scanned.seconds))
        print("| points | %d | %d |" % (rows[0][0], rows[1][0]))
        print("| time, %d workers | %.1f s | %.1f s |" % (args.workers, rows[0][1], rows[1][1]))
        print("| points per minute | %.1f | %.1f |" % tuple(60.0 * n / s for n, s in rows))
        print()

    print("| one point in this process, best of 3 | equations | generate "
          "| solve (native) |")
    print("|---|---|---|---|")
    for what, equations, gen, sol in one_point_split(run, args.seed, learned):
        print("| %s | {:,} | %.4f s (%.0f%%) | %.4f s (%.0f%%) |".format(equations)
              % (what, gen, 100 * gen / (gen + sol), sol, 100 * sol / (gen + sol)))


if __name__ == "__main__":
    main()
