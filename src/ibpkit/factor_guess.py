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

from . import sparse
from .rationals import rational_reconstruct

#: a linear factor q d - a in d is read from a root only with |a| and q at most this
D_ROOT_BOUND = 2 ** 12


class Line:
    """The random line z(t) = base + t * direction modulo `prime`, with
    restrictions of polynomials to it as nmod_poly in t."""

    def __init__(self, rng, nvars, prime):
        self.prime = prime
        self.base = tuple(rng.randrange(2, prime) for _ in range(nvars))
        self.direction = tuple(rng.randrange(2, prime) for _ in range(nvars))

    def at(self, t):
        p = self.prime
        return tuple((b + t * v) % p for b, v in zip(self.base, self.direction))

    def restrict(self, poly):
        """{exponents: int} along the line: a monic nmod_poly in t, or None
        when it is constant there."""
        from flint import nmod_poly

        p = self.prime
        degree = max(sum(e) for e in poly)
        ts = list(range(1, degree + 2))
        ys = [sparse.evaluate_polynomial({e: c % p for e, c in poly.items()}, self.at(t), p)
              for t in ts]
        restricted = nmod_poly(sparse.newton_coefficients(ts, ys, p), p)
        if restricted.degree() < 1:
            return None
        return restricted * pow(int(restricted.coeffs()[-1]), -1, p)

    def d_factor(self, linear):
        """The factor q d - a ({exponents: int}, d the first variable)
        whose restriction has the root of the linear nmod_poly `linear`, or
        None when that root is no small rational value of d."""
        p = self.prime
        c0, c1 = (int(c) for c in linear.coeffs())
        root = -c0 * pow(c1, -1, p) % p
        d = rational_reconstruct((self.base[0] + root * self.direction[0]) % p, p)
        if d is None or abs(d.numerator) > D_ROOT_BOUND or d.denominator > D_ROOT_BOUND:
            return None
        nvars = len(self.base)
        unit = (1,) + (0,) * (nvars - 1)
        return {unit: d.denominator, (0,) * nvars: -d.numerator} if d.numerator else {unit: 1}


def explained_denominators(blackbox, shapes, wanted, candidates, nvars, prime, rng,
                           note=None):
    """{f: [(polynomial, power)]} for the functions f of `wanted` whose
    denominator the candidates ({exponents: int} in `nvars` variables, d
    first) and linear factors in d explain along one random line, confirmed
    on a second; the denominator is the product of the powers.  shapes[f]:
    the sparse.Shape of f; blackbox(points, stage) as in ibpkit.sparse."""
    if not wanted:
        return {}
    p = prime
    line = Line(rng, nvars, p)
    restricted = [(c, line.restrict(c)) for c in candidates]
    restricted = [(c, r) for c, r in restricted if r is not None]
    ts = _distinct(rng, max(shapes[f].num_total + shapes[f].den_total + 2 for f in wanted), p)
    rows = blackbox([line.at(t) for t in ts], "denominators, candidates")
    guesses = {}
    for f in wanted:
        den = _line_denominator(ts, [row[f] for row in rows], shapes[f], p)
        powers = None if den is None else _explain(den, restricted, line)
        if powers is not None:
            guesses[f] = powers
    confirmed = _confirm(blackbox, shapes, guesses, line, p, rng)
    if note is not None:
        note("denominators from candidate factors: %d of %d explained by one line, %d "
             "confirmed by a second" % (len(guesses), len(wanted), len(confirmed)))
    return confirmed


def _distinct(rng, n, p):
    out = set()
    while len(out) < n:
        out.add(rng.randrange(2, p))
    return sorted(out)


def _line_denominator(ts, ys, shape, p):
    """f's monic denominator along the line, or None when the values fit
    no function of f's probed degrees (the line is special for f)."""
    try:
        num, den = sparse.rational_through(ts, ys, p, shape.num_total, shape.den_total,
                                           monic=True)
    except sparse.Unlucky:
        return None
    if (num.degree(), den.degree()) != (shape.num_total, shape.den_total):
        return None
    return den


def _explain(den, restricted, line):
    """[(polynomial, power)] whose product restricts to `den` (monic) on
    the line: each candidate divided out as often as it divides, then every
    factor left linear with a small rational root in d; None otherwise."""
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
    if den.degree() == 0:
        return powers
    for factor, power in den.factor()[1]:
        if factor.degree() != 1:
            return None
        d_factor = line.d_factor(factor)
        if d_factor is None:
            return None
        powers.append((d_factor, int(power)))
    return powers


def _confirm(blackbox, shapes, guesses, first, p, rng):
    """The guesses that a second random line confirms: there f D is a
    polynomial of f's numerator degree (its points fix it, one more checks)."""
    if not guesses:
        return {}
    line = Line(rng, len(first.base), p)
    ts = _distinct(rng, max(shapes[f].num_total + 2 for f in guesses), p)
    points = [line.at(t) for t in ts]
    rows = blackbox(points, "denominators, confirm")
    out = {}
    for f, powers in guesses.items():
        n = shapes[f].num_total + 1
        values = []
        for z, row in zip(points, rows):
            den = 1
            for poly, power in powers:
                den = den * pow(sparse.evaluate_polynomial(
                    {e: c % p for e, c in poly.items()}, z, p), power, p) % p
            values.append(row[f] * den % p)
        coeffs = sparse.newton_coefficients(ts[:n], values[:n], p)
        if all(_horner(coeffs, t, p) == v for t, v in zip(ts[n:], values[n:])):
            out[f] = powers
    return out


def _horner(coeffs, t, p):
    out = 0
    for c in reversed(coeffs):
        out = (out * t + c) % p
    return out


def candidate_rational(blackbox, shapes, num_degrees, den_degrees, prime, rng, candidates,
                       order=None, checks=1, note=None):
    """sparse.sparse_rational, the denominators that the candidates explain
    taken from two lines first: (functions, {stage: points})."""
    cost = {}

    def counted(points, stage):
        cost[stage] = cost.get(stage, 0) + len(points)
        return blackbox(points, stage)

    wanted = [f for f, s in enumerate(shapes) if s.has_denominator]
    known = explained_denominators(counted, shapes, wanted, candidates, len(num_degrees),
                                   prime, rng, note)
    found, _ = sparse.sparse_rational(counted, shapes, num_degrees, den_degrees, prime, rng,
                                         order, checks, note, known)
    return found, cost
