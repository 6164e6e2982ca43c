#!/usr/bin/env python3
"""The array path against the dict path, on Laporta systems, in one run.

    python3 benchmarks/bench.py --arrays [--large]

For each double-box system, three fresh processes each generate the system
(ibpkit.systems, always as NumPy arrays) and then solve it:

- dicts:       the arrays turned into a list of dicts, `ibp_solver_num.solve_ibps(eqs, False)`;
- arrays p20:  `ibpkit.solve((ptr, idx, val), 1000003)`;
- arrays p63:  the same system generated modulo 2**63 - 25, `ibpkit.solve(..., 2**63 - 25)`.

Solve times are the best of up to three calls in the process (one for big systems);
the dict path's time includes reading the dicts and writing the result, as a caller
sees it, and the array path's its checks and the result arrays. Peak memory is the
peak resident size (VmHWM) of the whole process: generating, converting, solving; in
brackets, what the first solve adds to the resident size held before it (the input,
dicts or arrays, already built; the result included).
"""

import json
import subprocess
import sys
import time
from pathlib import Path

import bench

ROOT = Path(__file__).resolve().parent.parent
P20 = 1000003
P63 = 2**63 - 25

# (name, family, r, s, large)
SYSTEMS = [
    ("dbox-r2s2", "dbox", 2, 2, False),
    ("dbox-r3s2", "dbox", 3, 2, False),
    ("dbox-r5s2", "dbox", 5, 2, True),
    ("dbox-r7s2", "dbox", 7, 2, True),
    ("dbox-r9s2", "dbox", 9, 2, True),
]


def peak_rss_mib():
    return bench.status_kib("VmHWM") / 1024


def current_rss_mib():
    return bench.status_kib("VmRSS") / 1024


def timed_solves(solve, count):
    """(best time, what the first call adds to the resident size, pivots) of
    `count` calls of solve(), which returns the number of pivots."""
    times, added = [], []
    for _ in range(count):
        before = current_rss_mib()
        bench.reset_peak_rss()
        start = time.perf_counter()
        pivots = solve()
        times.append(time.perf_counter() - start)
        added.append(peak_rss_mib() - before)
    return min(times), added[0], pivots


def worker(mode, family, r, s):
    from ibpkit import cache, families

    prime = P63 if mode == "p63" else P20
    start = time.perf_counter()
    system = cache.load_system(families.get_family(family), int(r), int(s), 1, prime=prime)
    generate = time.perf_counter() - start
    equations = system.n_equations
    count = 1 if system.nnz > 5_000_000 else 3
    convert = 0.0
    if mode == "dicts":
        import ibp_solver_num

        start = time.perf_counter()
        eqs = system.equations()
        convert = time.perf_counter() - start
        del system
        solve = lambda: len(ibp_solver_num.solve_ibps(eqs, False))  # noqa: E731
    else:
        import ibpkit

        arrays = (system.ptr, system.idx, system.val)
        solve = lambda: len(ibpkit.solve(arrays, prime).pivots)  # noqa: E731
    # The whole process's peak: generating (and converting) so far, or the
    # first solve on top of what is held then.
    gen_peak, held = peak_rss_mib(), current_rss_mib()
    best, added, pivots = timed_solves(solve, count)
    print(json.dumps({"equations": equations, "generate": generate, "convert": convert, "solve": best,
                      "pivots": pivots, "peak_mib": max(gen_peak, held + added), "solve_mib": added}))


def run_worker(mode, family, r, s):
    proc = subprocess.run([sys.executable, __file__, "--worker", mode, family, str(r), str(s)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("%s %s r=%d s=%d failed: %s" % (mode, family, r, s, proc.stderr[-2000:]))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def table(large=False, only=None):
    """Measures the chosen systems and returns the Markdown table."""
    lines = ["| system | equations | dicts: solve s | peak MiB (solve) | arrays p20: solve s | x faster "
             "| peak MiB (solve) | share of dicts (solve) | arrays p63: solve s | p63 / p20 | peak MiB (solve) |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, family, r, s, is_large in SYSTEMS:
        if (only and name != only) or (is_large and not large and not only):
            continue
        print("measuring %s ..." % name, file=sys.stderr, flush=True)
        dicts = run_worker("dicts", family, r, s) if name != "dbox-r9s2" else None
        p20 = run_worker("p20", family, r, s)
        p63 = run_worker("p63", family, r, s)
        equations = "{:,}".format(p20["equations"])
        if dicts is not None and dicts["pivots"] != p20["pivots"]:
            raise RuntimeError("%s: the dict path and the array path give different pivot counts" % name)
        if p63["pivots"] != p20["pivots"]:
            raise RuntimeError("%s: the two primes give different pivot counts" % name)
        def peak(m):
            return "%.0f (%.0f)" % (m["peak_mib"], m["solve_mib"])
        lines.append("| %s | %s | %s | %s | %.3g | %s | %s | %s | %.3g | %.2f | %s |" % (
            name, equations,
            "%.3g" % dicts["solve"] if dicts else "(not run)",
            peak(dicts) if dicts else "",
            p20["solve"], "%.1fx" % (dicts["solve"] / p20["solve"]) if dicts else "",
            peak(p20),
            "%.2f (%.2f)" % (p20["peak_mib"] / dicts["peak_mib"], p20["solve_mib"] / dicts["solve_mib"])
            if dicts else "",
            p63["solve"], p63["solve"] / p20["solve"], peak(p63)))
    return "\n".join(lines)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:6])
    else:
        print(table(large="--large" in sys.argv))
