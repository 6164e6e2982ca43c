"""Reduce an integral family at one numerical point and print its master integrals.

    python3 examples/reduce.py [FAMILY] [--prime P]

The job of `python3 -m ibpkit reduce`, written out with the library's calls:
generate the system as compressed sparse rows, solve it, read off the masters.
"""

import argparse

import ibpkit
from ibpkit import cache
from ibpkit import families
from ibpkit.cli import options


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("family", nargs="?", default="dbox", choices=sorted(families.FAMILIES))
    options.add_prime_argument(parser)
    args = parser.parse_args(argv)

    system = cache.load_system(args.family, r=1, s=2, point=1, symmetries=True, prime=args.prime)
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), args.prime)
    print("%d equations in %d integrals modulo %d: %d masters"
          % (system.n_equations, system.n_integrals, args.prime,
             len(system.masters(reduction.pivots))))
    for index in system.masters(reduction.pivots):
        print("  " + system.label(index))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
