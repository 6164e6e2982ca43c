#!/usr/bin/env python3
"""Differential equations and whole expressions, measured in one run.

    python3 benchmarks/de.py [--workers W] [--seed S] [--skip-pentagon]

1. The double box's equations in s and t (with its symmetries: 8 masters),
   on its masters and on a chosen basis (its masters with the top sector's
   scalar integral scaled by eps^2*s^2*t and its numerator integral by
   eps^2*s^2): points, primes and the time split (finding the masters and
   deriving, reconstructing, of which the workers' solves, and the basis
   change with the checks).
2. An amplitude-like expression: 20 integrals of the double box (dots and
   numerators within r=1, s=2) with random polynomial coefficients of degree
   up to 2 in d, s and t, reduced as one expression against the 20 integrals
   reduced one by one: points and seconds of both.
3. The one-loop pentagon's equations in its five invariants
   (examples/families/pentagon.yaml).

Prints one Markdown table on standard output; progress goes to standard
error.  Timings on this shared 2-core machine vary by up to about 2x.
"""

import argparse
import os
import platform
import random
import sys
import tempfile
import time

from ibpkit import de, runs
from ibpkit.cluster import dask_client
from ibpkit.reconstruct import reconstruct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DBOX_BASIS = """\
f1 = eps^2*s^2*t*I(1,1,1,1,1,1,1,0,0)
f2 = eps^2*s^2*I(1,1,1,1,1,1,1,-1,0)
"""


def dbox_integrals(count, rng):
    """`count` distinct integrals of the double box with up to one dot or one
    numerator power, drawn with `rng`."""
    top = [1, 1, 1, 1, 1, 1, 1, 0, 0]
    pool = []
    for j in range(7):
        a = list(top)
        a[j] = 2
        pool.append(tuple(a))
    pool += [tuple(top[:7] + [-1, 0]), tuple(top[:7] + [0, -1])]
    for j in range(7):
        a = list(top)
        a[j] = 0
        pool.append(tuple(a))
        b = list(a)
        b[7] = -1
        pool.append(tuple(b))
    rng.shuffle(pool)
    return pool[:count]


def random_polynomial(rng):
    """A random polynomial of degree up to 2 in d, s and t, small integer coefficients."""
    monomials = ["1", "d", "s", "t", "d*s", "s*t", "t^2", "d^2"]
    return "(%s)" % " + ".join("%d*%s" % (rng.randint(1, 9), m)
                               for m in rng.sample(monomials, 3))


def row(what, seconds, points, primes, split):
    print("| %s | %.1f | %d | %d | %s |" % (what, seconds, points, primes, split), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--skip-pentagon", action="store_true")
    args = parser.parse_args()
    print("%s, %d cores, Python %s, seed %d, %d forked workers\n"
          % (platform.processor() or platform.machine(), os.cpu_count(), platform.python_version(),
             args.seed, args.workers))
    print("| job | s | points | primes | time split |")
    print("|---|---|---|---|---|")
    with dask_client(None, args.workers) as client:
        for label, basis_text in (("double box, A_s and A_t on its 8 masters", None),
                                  ("double box, A_s and A_t on a chosen basis", DBOX_BASIS)):
            path = None
            if basis_text is not None:
                masters = de.derive("dbox", symmetries=True, seed=args.seed, client=client).masters
                lines = [m for m in masters if m not in ("I(1,1,1,1,1,1,1,0,0)",
                                                          "I(1,1,1,1,1,1,1,-1,0)")]
                with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
                    f.write(basis_text + "\n".join(lines) + "\n")
                    path = f.name
            start = time.perf_counter()
            eq = de.derive("dbox", basis=path, symmetries=True, seed=args.seed, client=client)
            seconds = time.perf_counter() - start
            sec = eq.seconds
            row(label, seconds, eq.points, len(eq.primes),
                "masters and derivatives %.1f s, reconstruction %.1f s (solves %.1f s on the "
                "workers), basis and checks %.1f s; eps-factorised: %s"
                % (sec["setup"], sec["reconstruct"], sec["solve"], sec["basis_and_checks"],
                   "/".join("yes" if eq.report[x]["eps_factorised"] else "no" for x in ("s", "t"))))
            if path is not None:
                os.unlink(path)

        rng = random.Random(args.seed)
        integrals = dbox_integrals(20, rng)
        text = "amp = " + " + ".join("%s*I(%s)" % (random_polynomial(rng), ",".join(map(str, a)))
                                     for a in integrals)
        for label, targets in (("20 double-box integrals as one expression", text),
                               ("the same 20 integrals one by one",
                                ";".join("I(%s)" % ",".join(map(str, a)) for a in integrals))):
            run = runs.make_run("dbox", 1, 2, True, targets)
            start = time.perf_counter()
            result = reconstruct(run, client=client, progress=False, seed=args.seed)
            row(label, time.perf_counter() - start, result.points, len(result.primes),
                "%d function(s); solves %.1f s, reconstruction %.1f s"
                % (sum(1 for t in result.reductions.values() for e in t.values() if str(e) != "0"),
                   result.solve_seconds, result.glue_seconds))

        if not args.skip_pentagon:
            start = time.perf_counter()
            eq = de.derive(os.path.join(ROOT, "examples", "families", "pentagon.yaml"),
                           seed=args.seed, client=client)
            sec = eq.seconds
            row("one-loop pentagon, its 5 invariants, %d masters" % len(eq.basis),
                time.perf_counter() - start, eq.points, len(eq.primes),
                "masters and derivatives %.1f s, reconstruction %.1f s (solves %.1f s), basis "
                "and checks %.1f s" % (sec["setup"], sec["reconstruct"], sec["solve"],
                                       sec["basis_and_checks"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
