"""`ibpkit family`: a family's denominators, sectors, zero sectors and found symmetries printed."""

from __future__ import annotations

import argparse
import time

from .. import symmetries
from ..families import Family, get_family
from ..rules import zero_sectors
from ..targets import sector_size


def describe(family: Family, r: int = 1, s: int = 2) -> list[str]:
    """The lines `ibpkit family` prints for `family`, with the integrals
    per sector counted for dots <= r and numerator power <= s."""
    start = time.perf_counter()
    family.rules()
    zero = zero_sectors(family)
    found = symmetries.find(family)
    seconds = time.perf_counter() - start
    rep = symmetries.representatives(family)
    out = ["family %s: %d loop(s), %d external momentum(s), %d indices (%d propagators, "
           "%d numerators); invariants %s"
           % (family.name, len(family.loops), len(family.externals), family.n, family.nprop,
              len(family.numerators), ", ".join(family.invariants) or "none")]
    out.append("denominators:")
    for j, (mom, mass) in enumerate(list(family.propagators) + [(m, "0") for m in family.numerators]):
        kind = "propagator" if j < family.nprop else "numerator"
        out.append("  D%d = (%s)^2%s   %s" % (j + 1, mom, _minus_mass(mass), kind))
    alive = [mask for mask in range(1, 1 << family.nprop) if not zero[mask]]
    out.append("sectors: %d, %d of them zero; integrals with dots <= %d, numerator power <= %d:"
               % ((1 << family.nprop) - 1, (1 << family.nprop) - 1 - len(alive), r, s))
    for mask in sorted(alive, key=lambda m: (-bin(m).count("1"), -m)):
        lines = bin(mask).count("1")
        target = rep[mask]
        out.append("  %-24s lines %d  integrals %d  %s" % (
            symmetries.sector_label(family, mask), lines, sector_size(lines, family.n - lines, r, s),
            "representative" if target == mask else "-> " + symmetries.sector_label(family, target)))
    zeros = [symmetries.sector_label(family, m) for m in range(1, 1 << family.nprop) if zero[m]]
    out.append("zero sectors: %s" % (" ".join(zeros) if zeros else "none"))
    mapped = [m for m in found if m.source != m.target]
    autos = [m for m in found if m.source == m.target]
    out.append("symmetries found: %d sector(s) mapped onto a representative, %d automorphism(s) "
               "of representatives" % (len(mapped), len(autos)))
    out += ["  " + m.describe(family) for m in found]
    if family.symmetries:
        out.append("written symmetries (used by --symmetries instead of the found ones): %d"
                   % len(family.symmetries))
    out.append("rules, zero sectors and symmetries derived in %.2f s" % seconds)
    return out


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of `ibpkit family`."""
    from .options import add_family_argument

    add_family_argument(parser)
    parser.add_argument("--r", type=int, default=1, help="dots counted per sector (default 1)")
    parser.add_argument("--s", type=int, default=2,
                        help="numerator power counted per sector (default 2)")


def main(args: argparse.Namespace) -> int:
    if args.r < 0 or args.s < 0:
        raise SystemExit("error: --r and --s must be non-negative")
    for line in describe(get_family(args.family), args.r, args.s):
        print(line)
    return 0


def _minus_mass(mass):
    """" - m^2" for a propagator's mass squared as the family writes it
    (m**2 or m^2), powers written with ^ as the momenta's are; a sum in
    parentheses; "" for a massless one."""
    text = mass.replace("**", "^").strip()
    if text == "0":
        return ""
    if any(sign in text.lstrip("+-") for sign in "+-"):
        text = "(%s)" % text
    return " - " + text
