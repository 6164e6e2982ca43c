"""Known factors of a denominator along a line: polynomials restricted to the line, divided out, and linear factors in d read from their roots.

Along a line z(t) = base + t * direction, a function's denominator is a
univariate polynomial in t.  Each known polynomial (a candidate factor,
ibpkit.candidates) restricts to a polynomial in t that divides it as often
as the polynomial divides the multivariate denominator (distinct irreducible
polynomials stay distinct and irreducible on a random line, but for a
probability of about degree / prime).  A linear factor left whose root
gives d a small rational value a/q is the factor q d - a.  What is left
after both is the part of the denominator that the known factors do not
explain.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

from .rationals import rational_reconstruct

if TYPE_CHECKING:
    from flint import nmod_poly

    from .polynomials import Polynomial

#: a linear factor q d - a in d is read from a root only with |a| and q at most this
D_ROOT_BOUND = 2 ** 12


def restrict(poly: Polynomial, base: Sequence[int], direction: Sequence[int],
             prime: int) -> nmod_poly | None:
    """The polynomial {exponents: int} along base + t * direction, as a
    monic nmod_poly in t, or None when it is constant there."""
    from flint import nmod_poly

    p = prime
    lines = [nmod_poly([b % p, v % p], p) for b, v in zip(base, direction)]
    out = nmod_poly([0], p)
    for exponents, c in poly.items():
        term = nmod_poly([c % p], p)
        for line, e in zip(lines, exponents):
            if e:
                term *= line ** e
        out += term
    if out.degree() < 1:
        return None
    return out * pow(int(out.coeffs()[-1]), -1, p)


def d_factor(linear: nmod_poly, d_base: int, d_direction: int, nvars: int,
             prime: int) -> Polynomial | None:
    """The factor q d - a ({exponents: int}, d the first of `nvars`
    variables) whose restriction has the root of the linear nmod_poly
    `linear`, where d = d_base + t * d_direction; None when that root is no
    small rational value of d."""
    p = prime
    c0, c1 = (int(c) for c in linear.coeffs())
    root = -c0 * pow(c1, -1, p) % p
    d = rational_reconstruct((d_base + root * d_direction) % p, p)
    if d is None or abs(d.numerator) > D_ROOT_BOUND or d.denominator > D_ROOT_BOUND:
        return None
    unit = (1,) + (0,) * (nvars - 1)
    return {unit: d.denominator, (0,) * nvars: -d.numerator} if d.numerator else {unit: 1}


def explain(den: nmod_poly, restricted: Sequence[tuple[Polynomial, nmod_poly]],
            d_line: tuple[int, int] | None = None, nvars: int | None = None,
            prime: int | None = None) -> tuple[nmod_poly, list[tuple[Polynomial, int]]]:
    """(what is left of the nmod_poly `den`, [(polynomial, power)] divided
    out of it): each of `restricted` [(polynomial, its monic restriction)]
    as often as it divides, then, with d_line = (d_base, d_direction) (d
    moves along the line), every linear factor whose root is a small
    rational value of d."""
    powers = []
    for poly, r in restricted:
        power = 0
        while den.degree() >= r.degree():
            quotient, rest = divmod(den, r)
            if not rest.is_zero():
                break
            den, power = quotient, power + 1
        if power:
            powers.append((poly, power))
    if d_line is None or den.degree() < 1 or d_line[1] == 0:
        return den, powers
    if nvars is None or prime is None:
        raise TypeError("explain: d_line needs nvars and prime")
    left = den.__class__([int(den.coeffs()[-1])], prime)
    for factor, power in den.factor()[1]:
        found = d_factor(factor, d_line[0], d_line[1], nvars, prime) \
            if factor.degree() == 1 else None
        if found is None:
            left *= factor ** int(power)
        else:
            powers.append((found, int(power)))
    return left, powers
