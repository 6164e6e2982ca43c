"""Denominators from candidate factors: each coefficient's denominator along one line, explained by trial division.

Along a random line z(t) = b + t v, every coefficient f = N/D is a
univariate rational function whose denominator is D restricted to the line
(up to a constant).  When D is a product of powers of known polynomials
(ibpkit.candidates: invariants, their sums and differences, Gram
determinants) and of linear factors q d - a with small integers a and q,
dividing the line's denominator by each candidate's restriction, and reading
the roots of what is left as values of d, names every factor and its power:
the multivariate D then comes from that one line, shared by all the
coefficients.  A second line confirms each guess (f D must be a polynomial
of the probed numerator degree there); a coefficient whose denominator is
not explained, or whose guess fails, is left to the line-by-line stages of
ibpkit.sparse.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

from . import line_factors, sparse
from .blackbox import Counted
from .polynomials import Unlucky, distinct_residues, evaluate_polynomial, newton_coefficients

if TYPE_CHECKING:
    import random

    from flint import nmod_poly

    from .blackbox import Point, Row
    from .polynomials import Polynomial


class GuessLine:
    """The random line z(t) = base + t * direction modulo `prime`."""

    def __init__(self, rng: random.Random, nvars: int, prime: int) -> None:
        self.prime = prime
        self.base = tuple(rng.randrange(2, prime) for _ in range(nvars))
        self.direction = tuple(rng.randrange(2, prime) for _ in range(nvars))

    def at(self, t: int) -> Point:
        p = self.prime
        return tuple((b + t * v) % p for b, v in zip(self.base, self.direction))

    def restrict(self, poly: Polynomial) -> nmod_poly | None:
        return line_factors.restrict(poly, self.base, self.direction, self.prime)


def explained_denominators(evaluate: Callable[[Sequence[Point], str], list[Row]],
                           shapes: Sequence[sparse.Shape], wanted: Sequence[int],
                           candidates: Sequence[Polynomial], nvars: int, prime: int,
                           rng: random.Random, note: Callable[[str], None] | None = None
                           ) -> dict[int, list[tuple[Polynomial, int]]]:
    """{f: [(polynomial, power)]} for the functions f of `wanted` whose
    denominator the candidates ({exponents: int} in `nvars` variables, d
    first) and linear factors in d explain along one random line, confirmed
    on a second; the denominator is the product of the powers.  shapes[f]:
    the sparse.Shape of f; evaluate(points, stage) as in ibpkit.sparse."""
    if not wanted:
        return {}
    p = prime
    line = GuessLine(rng, nvars, p)
    restricted = [(c, line.restrict(c)) for c in candidates]
    restricted = [(c, r) for c, r in restricted if r is not None]
    width = max(shapes[f].num_total + shapes[f].den_total + 2 for f in wanted)
    ts = sorted(distinct_residues(rng, width, p))
    rows = evaluate([line.at(t) for t in ts], "denominators, candidates")
    guesses = {}
    for f in wanted:
        den = _line_denominator(ts, [row[f] for row in rows], shapes[f], p)
        powers = None if den is None else _explain(den, restricted, line)
        if powers is not None:
            guesses[f] = powers
    confirmed = _confirm(evaluate, shapes, guesses, line, p, rng)
    if note is not None:
        note("denominators from candidate factors: %d of %d explained by one line, %d "
             "confirmed by a second" % (len(guesses), len(wanted), len(confirmed)))
    return confirmed


def _line_denominator(ts, ys, shape, p):
    """f's monic denominator along the line, or None when the values fit
    no function of f's probed degrees (the line is special for f)."""
    try:
        num, den = sparse.rational_through(ts, ys, p, shape.num_total, shape.den_total,
                                           monic=True)
    except Unlucky:
        return None
    if (num.degree(), den.degree()) != (shape.num_total, shape.den_total):
        return None
    return den


def _explain(den, restricted, line):
    """[(polynomial, power)] whose product restricts to `den` (monic) on
    the line: each candidate divided out as often as it divides, then every
    factor left linear with a small rational root in d; None otherwise."""
    left, powers = line_factors.explain(den, restricted, (line.base[0], line.direction[0]),
                                        len(line.base), line.prime)
    return powers if left.degree() == 0 else None


def _confirm(evaluate, shapes, guesses, first, p, rng):
    """The guesses that a second random line confirms: there f D is a
    polynomial of f's numerator degree (its points fix it, one more checks)."""
    if not guesses:
        return {}
    line = GuessLine(rng, len(first.base), p)
    ts = sorted(distinct_residues(rng, max(shapes[f].num_total + 2 for f in guesses), p))
    points = [line.at(t) for t in ts]
    rows = evaluate(points, "denominators, confirm")
    out = {}
    for f, powers in guesses.items():
        n = shapes[f].num_total + 1
        values = []
        for z, row in zip(points, rows):
            den = 1
            for poly, power in powers:
                den = den * pow(evaluate_polynomial(
                    {e: c % p for e, c in poly.items()}, z, p), power, p) % p
            values.append(row[f] * den % p)
        from flint import nmod_poly

        numerator = nmod_poly(newton_coefficients(ts[:n], values[:n], p), p)
        if all(int(numerator(t)) == v for t, v in zip(ts[n:], values[n:])):
            out[f] = powers
    return out


def candidate_rational(evaluate: Callable[[Sequence[Point], str], list[Row]],
                       shapes: Sequence[sparse.Shape], num_degrees: Sequence[int],
                       den_degrees: Sequence[int], prime: int, rng: random.Random,
                       candidates: Sequence[Polynomial],
                       order: Sequence[int] | None = None, checks: int = 1,
                       note: Callable[[str], None] | None = None,
                       num_order: Sequence[int] | None = None
                       ) -> tuple[list[sparse.SparseRational | None], dict[str, int]]:
    """sparse.sparse_rational, the denominators that the candidates explain
    taken from two lines first: (functions, {stage: points})."""
    counted = Counted(evaluate)

    wanted = [f for f, s in enumerate(shapes) if s.has_denominator]
    known = explained_denominators(counted, shapes, wanted, candidates, len(num_degrees),
                                   prime, rng, note)
    found, _ = sparse.sparse_rational(evaluate, shapes, num_degrees, den_degrees, prime, rng,
                                      order, checks, note, known, candidates, counted.stages,
                                      num_order)
    return found, counted.stages
