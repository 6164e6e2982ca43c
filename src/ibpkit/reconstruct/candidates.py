"""Candidate denominator factors of a family: its invariants, their sums and differences, and Gram determinants.

The denominators of reduction coefficients factor into a few polynomials
that recur: linear factors in d, and polynomials in the invariants alone,
among them the invariants, simple sums and differences of them and the
Gram determinants of the external momenta and of their subsets (the
momentum that conservation makes dependent included).  candidate_factors
lists the kinematic ones, irreducible and without repeats, in the reduced
variables z = (d, x1/x0, x2/x0, ...) of the points (x0 = 1); the factors in
d are found as rational roots along a line (ibpkit.factor_guess).
"""

from __future__ import annotations

from itertools import combinations
from typing import TYPE_CHECKING

from ..points import scaling

if TYPE_CHECKING:
    import sympy

    from ..families import Family
    from .polynomials import Polynomial


def candidate_factors(family: Family) -> list[Polynomial]:
    """[{exponent tuple over (d, x1/x0, ...): int}] for `family`: the
    distinct irreducible factors, not constant once x0 = 1, of its
    invariants, of their pairwise sums and differences and of the Gram
    determinants of every subset of its external momenta with the dependent
    momentum added.  Empty for a family without invariants."""
    import sympy

    if not family.invariants:
        return []
    table = {name: sympy.Symbol(name) for name in family.invariants}
    xs = [table[name] for name in family.invariants]
    exprs = list(xs)
    for a, b in combinations(xs, 2):
        exprs += [a + b, a - b]
    exprs += gram_determinants(family, table)
    scale = scaling(family)
    assert scale is not None    # the family has invariants
    zs = [table[name] for name in scale.rest]
    found: dict[tuple[tuple[tuple[int, ...], int], ...], Polynomial] = {}
    for expr in exprs:
        for factor, _power in sympy.factor_list(sympy.expand(expr))[1]:
            reduced = sympy.Poly(factor.subs(table[scale.first], 1), *zs) if zs else None
            if reduced is None or reduced.is_ground:
                continue
            poly = _primitive({(0,) + tuple(e): int(c) for e, c in reduced.terms()})
            found.setdefault(tuple(sorted(poly.items())), poly)
    return list(found.values())


def gram_determinants(family: Family, table: dict[str, sympy.Symbol]) -> list[sympy.Expr]:
    """The Gram determinants (SymPy expressions in the invariants' symbols
    `table`) of every subset, of one momentum up to as many as there are
    independent ones, of the externals and minus their sum."""
    import sympy

    externals = list(family.externals)
    # each momentum as its coefficients on the independent externals
    momenta = [tuple(int(i == j) for j in range(len(externals))) for i in range(len(externals))]
    if externals:
        momenta.append(tuple(-1 for _ in externals))
    dots = [[sympy.sympify(_product_text(family, a, b), locals=table) for b in externals]
            for a in externals]

    def dot(u, v):
        return sum(ui * vj * dots[i][j] for i, ui in enumerate(u) if ui
                   for j, vj in enumerate(v) if vj)

    out = []
    for size in range(1, len(externals) + 1):
        for subset in combinations(momenta, size):
            gram = sympy.Matrix([[dot(u, v) for v in subset] for u in subset])
            out.append(gram.det())
    return [g for g in out if g != 0]


def _product_text(family, a, b):
    if (a, b) in family.products:
        return family.products[(a, b)]
    return family.products[(b, a)]


def _primitive(poly):
    """The polynomial divided by the gcd of its coefficients, its first
    term (by exponents) positive: one form for a factor and its multiples."""
    from math import gcd

    common = 0
    for c in poly.values():
        common = gcd(common, c)
    lead = poly[min(poly)]
    sign = -1 if lead < 0 else 1
    return {e: sign * c // common for e, c in poly.items()}
