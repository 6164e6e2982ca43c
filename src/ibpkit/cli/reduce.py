"""`ibpkit reduce`: a family's system generated at one point and reduced; its masters printed."""

from __future__ import annotations

import argparse
import time

from .. import solve
from ..cache import load_system
from ..estimate import check_fits
from ..families import Family, get_family
from ..points import exact_point, make_point, parse_point
from ..scan import GENERIC_SEED


def main(args: argparse.Namespace) -> int:
    import scipy.sparse  # noqa: F401  (solve imports it: keep that out of the solve time)

    if args.r < 0 or args.s < 0:
        raise SystemExit("error: --r and --s must be non-negative")
    family = get_family(args.family)
    check_fits(family, args.r, args.s, args.symmetries, args.force)
    try:
        point = parse_point(args.point)
        exact = exact_point(family, point) if isinstance(point, dict) else None
        make_point(family, point, args.prime)
    except (TypeError, ValueError) as exc:
        raise SystemExit("error: --point: %s" % exc)
    start = time.perf_counter()
    system = load_system(family, args.r, args.s, point, args.symmetries, args.cache,
                                 args.prime)
    t_gen = time.perf_counter() - start

    where = ", ".join("%s=%d" % kv for kv in system.point.items())
    if exact is not None and exact != system.point:
        # the exact values, then their residues
        where = "%s (%s)" % (", ".join("%s=%s" % kv for kv in exact.items()), where)
    print("family %s: %d loop(s), %d indices; point %s (mod %d)"
          % (family.name, len(family.loops), family.n, where, system.prime))
    print("seeds: dots <= %d, numerator power <= %d, symmetries %s"
          % (args.r, args.s, "on" if args.symmetries else "off"))
    print("equations: %d  integrals: %d  nonzeros: %d"
          % (system.n_equations, system.n_integrals, system.nnz))
    print("generation: %.2f s" % t_gen)

    start = time.perf_counter()
    reduction = solve((system.ptr, system.idx, system.val), system.prime)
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
    if exact is not None:
        _say_if_special(family, args, [system.label(m) for m in masters])
    return 0


def _say_if_special(family: Family, args: argparse.Namespace, masters: list[str]) -> None:
    """At an exact point: compares its masters with those at a random point
    of the same prime, and says so where they differ (a special point,
    where the family's generic masters do not hold)."""
    system = load_system(family, args.r, args.s, GENERIC_SEED, args.symmetries, args.cache, args.prime)
    generic = [system.label(m) for m in system.masters(solve((system.ptr, system.idx, system.val),
                                                             system.prime).pivots)]
    if generic == masters:
        print("generic point: the same masters as at a random point modulo %d" % args.prime)
        return
    print("special point: these masters differ from the %d at a random point modulo %d "
          "(the point drawn from seed %d): %s; the list above holds at this point only"
          % (len(generic), args.prime, GENERIC_SEED, ", ".join(generic)))
