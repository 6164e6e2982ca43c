"""`ibpkit de`: the differential equations of a family's masters, checked, in the basis one chooses."""

from __future__ import annotations

import argparse
import sys

from .. import formats
from .._output import WriteError, check_targets
from ..cluster import DEFAULT_WORKERS, dask_client
from ..errors import ReconstructionError
from .options import add_family_argument, add_scheduler_arguments

DESCRIPTION = "The differential equations dM/dx = A_x M of a family's masters in its invariants."

EPILOG = """\
    python3 -m ibpkit de FAMILY [--masters @FILE] [--variables s,t] [--out FILE]
                         [--format json|m|form] [--r R] [--s S] [--symmetries]
                         [--scheduler ADDRESS|serial] [--workers W] [--seed SEED]
                         [--quiet]

The derivative of each master in each invariant x is derived from the family's
definition (external invariants through p_j.d/dp_i, masses by raising the
powers of their propagators), reduced with the learned equations at points
modulo 63-bit primes and reconstructed as for `ibpkit reconstruct`; the seeds
cover one dot and one numerator power beyond the masters (--r, --s override).
With --masters @FILE the equations are written on that basis: one member a
line, an integral or a named combination "f3 = eps^2*s*t*I(1,1,1,1,1,1,1,0,0)";
a set that is no basis is refused with the reason.

Before anything is written, the matrices are checked at fresh points modulo a
fresh prime against direct reductions, for integrability
(dA_x/dy - dA_y/dx + [A_x, A_y] = 0) and for the scaling
sum_x (dim x/2) x A_x = the masters' own.  A failed check is an error.

Printed: per A_x whether it is eps-factorised (d = 4 - 2 eps), its singular
points (the irreducible factors of its denominators) and whether it is
block-triangular by sectors.  Points are reduced in this process unless
--workers or --scheduler ask for workers (docs/differential-equations.md).
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of `python3 -m ibpkit de`."""
    add_family_argument(parser)
    parser.add_argument("--masters", metavar="@FILE", default=None,
                        help="the basis to write the equations on: a file of one member a line "
                             "(an integral, or name = a combination of integrals)")
    parser.add_argument("--variables", default=None, metavar="X,Y",
                        help="the invariants to differentiate in (default: all)")
    parser.add_argument("--out", metavar="FILE", default=None,
                        help="write the equations there (default: print the report only)")
    parser.add_argument("--format", choices=formats.DE_FORMATS, default=None,
                        help="json, m (a Mathematica association of the matrices) or form (FORM "
                             "tables); default: from the suffix of --out, else json")
    parser.add_argument("--r", type=int, default=None,
                        help="largest total number of dots of the seeds (default: what the "
                             "derivatives need)")
    parser.add_argument("--s", type=int, default=None,
                        help="largest total numerator power of the seeds (default: what the "
                             "derivatives need)")
    parser.add_argument("--symmetries", action="store_true",
                        help="add the relations of the family's symmetries")
    add_scheduler_arguments(parser)
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of the random points and primes (default: fresh)")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")


def main(args: argparse.Namespace) -> int:
    from .. import de
    from ..families import get_family

    if args.workers is not None and args.workers < 1:
        sys.exit("error: --workers must be at least 1")
    masters = args.masters
    if masters is not None:
        if not masters.startswith("@"):
            sys.exit("error: --masters takes a file, written @FILE")
        masters = masters[1:]
    try:
        family = get_family(args.family)
        variables = None
        if args.variables is not None:
            variables = [v.strip() for v in args.variables.split(",") if v.strip()]
            unknown = [v for v in variables if v not in family.invariants]
            if unknown or not variables:
                raise ValueError("--variables: %s is no invariant of %s (%s)"
                                 % (", ".join(unknown) or "''", family.name,
                                    ", ".join(family.invariants)))
        chosen = None
        if masters is not None:
            from .. import basis

            chosen = basis.read(masters, family)
    except (TypeError, ValueError) as exc:
        sys.exit("error: %s" % exc)
    fmt = formats.format_of(args.out, args.format) if args.out else "json"
    if fmt not in formats.DE_FORMATS:
        sys.exit("error: --format %s: ibpkit de writes %s" % (fmt, ", ".join(formats.DE_FORMATS)))
    try:
        check_targets([args.out] if args.out else [], [masters] if masters else [])
    except WriteError as exc:
        sys.exit("error: %s" % exc)
    scheduler = args.scheduler
    if scheduler is None and args.workers is None:
        scheduler = "serial"
    try:
        with dask_client(scheduler, args.workers or DEFAULT_WORKERS) as client:
            equations = de.derive(family, variables, chosen, args.r, args.s, args.symmetries,
                                  client, args.seed, progress=not args.quiet)
    except (TypeError, ValueError, ReconstructionError) as exc:
        sys.exit("error: %s" % exc)
    except KeyboardInterrupt:
        print("\ninterrupted: nothing written", file=sys.stderr)
        return 130
    data = equations.to_json()
    if args.out:
        try:
            from .._output import write_text

            write_text(args.out, formats.de_render(data, fmt))
        except (WriteError, ValueError) as exc:
            sys.exit("error: %s" % exc)
    if not args.quiet:
        for line in summary(data, args.out):
            print(line)
    return 0


def summary(data: dict, out: str | None) -> list[str]:
    """The few lines `ibpkit de` prints: what was found, then one per A_x."""
    basis = data["basis"]
    lines = ["%s%s: A_x for x in %s on %d %s; %d points, %d prime%s, %.1f s; checked: %s"
             % ("%s: " % out if out else "", data["family"], ", ".join(data["variables"]),
                len(data["masters"]), "masters" if basis == "masters" else "basis members",
                data["points"], len(data["primes"]), "" if len(data["primes"]) == 1 else "s",
                data["seconds"]["total"],
                ", ".join(c.split(":")[0] for c in data["checks"] if "not checked" not in c))]
    lines.append("basis: %s" % ", ".join(data["masters"]))
    for x in data["variables"]:
        r = data["report"][x]
        lines.append("A_%s: eps-factorised: %s; singular: %s; block-triangular by sectors: %s"
                     % (x, "yes" if r["eps_factorised"] else "no",
                        ", ".join(r["singular"]) or "none",
                        "yes" if r["block_triangular"] else "no (%d couplings)" % len(r["couplings"])))
    return lines
