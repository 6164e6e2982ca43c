"""Reduce an integral family at one numerical point and print its master integrals.

    python3 examples/reduce.py FAMILY [--r R] [--s S] [--symmetries] [--prime P] [--force]

The job of `python3 -m ibpkit reduce`, written out with the library's calls:
generate the system as compressed sparse rows, solve it, read off the masters.
FAMILY and the options are the command's own (ibpkit.cli.options): a shipped
family or a family file, the seed bounds (dots <= R, numerator power <= S),
the family's symmetries, the prime.
"""

import argparse

import ibpkit
from ibpkit import cache
from ibpkit import estimate
from ibpkit import families
from ibpkit import systems
from ibpkit.cli import options


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    options.add_system_arguments(parser)
    options.add_prime_argument(parser)
    args = parser.parse_args(argv)

    try:
        systems.check_bounds(args.r, args.s)
        family = families.get_family(args.family)
        # a system too large for the machine is refused before it is generated
        estimate.check_fits(family, args.r, args.s, args.symmetries, args.force)
        system = cache.load_system(family, args.r, args.s, point=1, symmetries=args.symmetries,
                                   prime=args.prime)
    except (TypeError, ValueError) as exc:
        raise SystemExit("error: %s" % exc)
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), args.prime)
    masters = system.masters(reduction.pivots)
    print("%d equations in %d integrals modulo %d: %d masters"
          % (system.n_equations, system.n_integrals, args.prime, len(masters)))
    for index in masters:
        print("  " + system.label(index))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
