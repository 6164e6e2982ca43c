"""The command line of ibpkit: ``ibpkit solve``, ``reduce``, ``family``, ``scan``, ``reconstruct`` and ``de``.

``ibpkit solve IN.mtx [--prime P] [--out OUT.mtx]``
``ibpkit reduce FAMILY [--r R] [--s S] [--symmetries] [--point SEED|JSON] [--prime P]``
``ibpkit family FAMILY [--r R] [--s S]`` (see docs/families.md)
``ibpkit scan FAMILY --points N ...`` (see docs/scan.md)
``ibpkit reconstruct FAMILY --targets SET --out FILE.json ...`` (see docs/formulas.md)
``ibpkit de FAMILY [--masters @FILE] [--variables s,t] ...`` (see docs/differential-equations.md)

(``python3 -m ibpkit`` is the same.) ``solve`` reads a Matrix Market
coordinate matrix of integers (rows are equations, columns integrals),
reduces it modulo the prime, and writes the reduced rows as a Matrix Market
file (row i is the row of the i-th pivot) and the pivot columns, one per
line, to OUT.pivots.txt (1-based, as Matrix Market numbers columns). On a
terminal a progress line shows the time spent while the system is reduced.
"""

from __future__ import annotations

import argparse

from .._output import WriteError
from ..families import FAMILIES
from ..primes import DEFAULT_PRIME
from . import de, family, reconstruct, reduce, scan, solve
from .options import add_prime_argument, add_system_arguments


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m ibpkit",
                                     description="Reduce sparse linear systems over prime fields.")
    commands = parser.add_subparsers(dest="command", required=True)
    p_solve = commands.add_parser("solve", help="reduce a Matrix Market matrix of integers")
    p_solve.add_argument("input", metavar="IN.mtx")
    p_solve.add_argument("--prime", type=int, default=DEFAULT_PRIME,
                         help="a prime 2 < P < 2**63 (default %d)" % DEFAULT_PRIME)
    p_solve.add_argument("--out", metavar="OUT.mtx",
                         help="reduced rows (default IN.reduced.mtx); the pivots go to "
                              "OUT.pivots.txt")
    p_solve.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="show a progress line (default: when stderr is a terminal)")

    p_reduce = commands.add_parser(
        "reduce", help="generate the IBP system of an integral family at one point and reduce it",
        description="Generate the IBP system of an integral family (%s) at one numerical point "
                    "and reduce it; print its size, the times and the master integrals."
                    % ", ".join(FAMILIES))
    add_system_arguments(p_reduce)
    p_reduce.add_argument("--point", default="1", metavar="SEED|JSON",
                          help="seed of the numerical point (default 1), or the point's exact "
                               "values as a JSON object, e.g. "
                               "'{\"d\": \"17/3\", \"s\": 1, \"t\": \"-3/7\"}'")
    p_reduce.add_argument("--cache", action="store_true",
                          help="read and write generated systems in the cache folder")
    add_prime_argument(p_reduce)
    p_family = commands.add_parser(
        "family", help="a family's sectors, zero sectors and found symmetries",
        description="Read a family (a shipped family's name or a family file) and print its "
                    "denominators, its sectors with the number of integrals in each, its zero "
                    "sectors, and the symmetries found between its sectors.")
    family.add_arguments(p_family)
    p_scan = commands.add_parser(
        "scan", help="reduce an integral family at many points, here or on a Dask cluster",
        description=scan.DESCRIPTION, epilog=scan.EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    scan.add_arguments(p_scan)
    p_reconstruct = commands.add_parser(
        "reconstruct", help="reduction coefficients as rational functions of d and the invariants",
        description=reconstruct.DESCRIPTION, epilog=reconstruct.EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    reconstruct.add_arguments(p_reconstruct)
    p_de = commands.add_parser(
        "de", help="the differential equations of a family's masters in its invariants",
        description=de.DESCRIPTION, epilog=de.EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    de.add_arguments(p_de)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Run the command that `argv` (default: sys.argv[1:]) names; its exit code."""
    args = _parser().parse_args(argv)
    if args.command == "scan":
        return scan.main(args)
    if args.command == "reconstruct":
        return reconstruct.main(args)
    if args.command == "de":
        return de.main(args)
    try:
        if args.command == "solve":
            return solve.main(args)
        if args.command == "reduce":
            return reduce.main(args)
        if args.command == "family":
            return family.main(args)
    except (ValueError, TypeError, WriteError) as exc:
        raise SystemExit("error: %s" % exc)
    return 2
