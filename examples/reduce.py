"""Generate the IBP system of an integral family and reduce it.

    python examples/reduce.py FAMILY [--r R] [--s S] [--point SEED] [--symmetries] [--cache]
                                     [--prime P]

FAMILY is one of the families shipped in laporta.py (tadpole, bubble0,
bubble, box, dbox).  Seeds have at most R dots and numerator power S; d and
the invariants are drawn modulo the prime P (default 1000003, any prime
below 2**63) from SEED.  The system is generated as compressed sparse rows
and handed as they are to ibpkit.solve.  Prints the size of the system, the
generation and solve times and the master integrals.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import laporta  # noqa: E402


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    laporta.add_system_arguments(parser)
    parser.add_argument("--point", type=int, default=1, help="seed of the numerical point (default 1)")
    parser.add_argument("--cache", action="store_true",
                        help="read and write generated systems in the cache folder")
    laporta.add_prime_argument(parser)
    # ibpkit.solve prints no progress lines (a dbox at the default bounds takes
    # a fraction of a second); the option stays so that old command lines run
    parser.add_argument("--quiet", action="store_true",
                        help="accepted for old command lines; nothing prints progress")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    if args.r < 0 or args.s < 0:
        sys.exit("error: --r and --s must be non-negative")
    import ibpkit
    import scipy.sparse  # noqa: F401  (ibpkit.solve imports it: keep that out of the solve time)

    family = laporta.get_family(args.family)
    start = time.perf_counter()
    system = laporta.load_system(family, args.r, args.s, args.point, args.symmetries, args.cache,
                                 args.prime)
    t_gen = time.perf_counter() - start

    point = ", ".join("%s=%d" % kv for kv in system.point.items())
    print("family %s: %d loop(s), %d indices; point %s (mod %d)"
          % (family.name, len(family.loops), family.n, point, system.prime))
    print("seeds: dots <= %d, numerator power <= %d, symmetries %s"
          % (args.r, args.s, "on" if args.symmetries else "off"))
    print("equations: %d  integrals: %d  nonzeros: %d"
          % (system.n_equations, system.n_integrals, system.nnz))
    print("generation: %.2f s" % t_gen)

    start = time.perf_counter()
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), system.prime)
    t_solve = time.perf_counter() - start
    print("rows: %d" % len(reduction.pivots))
    print("solve: %.2f s" % t_solve)

    rows = reduction.pivots
    masters = system.masters(rows)
    mr, ms = system.master_corner
    print("master integrals (dots <= %d, numerator power <= %d): %d" % (mr, ms, len(masters)))
    for index in masters:
        print("  %s" % system.label(index))
    artifacts = sorted(set(system.unreduced(rows)) - set(masters))
    if artifacts:
        print("left unreduced on the seeds' top numerator level (cutoff artifacts): %d"
              % len(artifacts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
