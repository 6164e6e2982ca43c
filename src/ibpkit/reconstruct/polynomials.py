"""Zippel's sparse interpolation of polynomials modulo a prime, and the univariate pieces it rests on.

The polynomials are black boxes: `evaluate(points, stage)` returns, for
each point (a tuple of residues), one row with the value of every
polynomial there.  All polynomials share the points, so a stage asks for as
many points as its most demanding polynomial needs, and every point serves
them all.

Zippel's variable-by-variable interpolation (`zippel`): the first variable
is interpolated densely with the others at random anchors; each later
variable z_j is added by solving, at deg_j more values of z_j, for the
coefficients of the monomials already found (a transposed Vandermonde
system whose points are the powers alpha^k of one random point), and then
interpolating each coefficient in z_j (Newton).  The points grow with the
number of terms, not with the number of monomials under the degree bounds.
With the monomials known (`known_support`), one Vandermonde system per
polynomial suffices.

Every random choice can be unlucky with a probability of about
(degree) / prime: such a choice raises `Unlucky`, which the caller answers
by drawing new random numbers.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING

from .blackbox import Counted

if TYPE_CHECKING:
    import random

    from .blackbox import Point, Row

#: a polynomial modulo a prime: {exponent tuple: residue}, zero terms left out
Polynomial = dict[tuple[int, ...], int]

class Unlucky(ArithmeticError):
    """A random choice (a point, an anchor, a shift, a prime) hit a zero or a
    coincidence; the same computation with new random numbers succeeds."""


def newton_coefficients(xs: Sequence[int], ys: Sequence[int], prime: int) -> list[int]:
    """The coefficients (constant first) of the polynomial of degree below
    len(xs) through the points (xs[i], ys[i]) modulo `prime`; the xs are
    distinct."""
    p = prime
    n = len(xs)
    dd = [y % p for y in ys]
    for level in range(1, n):
        for i in range(n - 1, level - 1, -1):
            gap = (xs[i] - xs[i - level]) % p
            if gap == 0:
                raise ValueError("the interpolation nodes are not distinct modulo %d" % p)
            dd[i] = (dd[i] - dd[i - 1]) * pow(gap, -1, p) % p
    # from the Newton form to monomial coefficients, innermost first
    coeffs = [dd[-1]]
    for i in range(n - 2, -1, -1):
        shifted = [0] + coeffs
        for k, c in enumerate(coeffs):
            shifted[k] = (shifted[k] - xs[i] * c) % p
        shifted[0] = (shifted[0] + dd[i]) % p
        coeffs = shifted
    return coeffs


def transposed_vandermonde(nodes: Sequence[int], values: Sequence[int], prime: int) -> list[int]:
    """The c with sum_m c[m] * nodes[m]**k == values[k-1] for k = 1, 2, ...,
    len(values) (at least len(nodes) of them), modulo `prime`; the nodes are
    distinct and non-zero.  The first len(nodes) values determine c (in
    O(len(nodes)**2) operations, through the polynomial prod(1 - r x)); the
    values beyond them check it, and a disagreement raises Unlucky."""
    from flint import nmod_poly

    p = prime
    n = len(nodes)
    if len(values) < n:
        raise ValueError("%d values for %d unknowns" % (len(values), n))
    if n == 0:
        if any(v % p for v in values):
            raise Unlucky("a function with no terms has non-zero values")
        return []
    lam = nmod_poly([1], p)
    for r in nodes:
        lam = lam * nmod_poly([1, -r % p], p)
    q = (lam * nmod_poly(list(values[:n]), p)).truncate(n)
    slope = lam.derivative()
    out = []
    for r in nodes:
        inv = pow(r, -1, p)
        denominator = int(slope(inv))
        if denominator == 0:
            raise Unlucky("two monomials take the same value at the Vandermonde point")
        # w = c * r solves the system with powers 0 .. n-1
        w = int(q(inv)) * (-r) % p * pow(denominator, -1, p) % p
        out.append(w * inv % p)
    _check_powers(nodes, out, values, n, p)
    return out


def _check_powers(nodes, coeffs, values, start, p):
    """Unlucky unless the values from index `start` on are sum c r**k."""
    if start >= len(values):
        return
    terms = [c * pow(r, start + 1, p) % p for r, c in zip(nodes, coeffs)]
    for k in range(start, len(values)):
        if sum(terms) % p != values[k] % p:
            raise Unlucky("the monomials found do not explain every value: an anchor "
                          "was a root of a coefficient")
        terms = [t * r % p for t, r in zip(terms, nodes)]


def zippel(evaluate: Callable[[Sequence[Point], str], list[Row]], count: int | None,
           degrees: Sequence[int], prime: int, rng: random.Random, label: str = "",
           checks: int = 1, order: Iterable[int] | None = None
           ) -> tuple[list[Polynomial], Counted]:
    """`count` polynomials (None: as many as the first row has values) in
    len(degrees) variables modulo `prime`, each
    as {exponent tuple: residue} (zero coefficients left out), from their
    values: evaluate(points, stage) -> [[value of each polynomial] per point].

    degrees[i] bounds every polynomial's degree in variable i.  `order` is
    the order in which the variables are added (default: as given).
    `checks` random points at the end compare every polynomial with its
    values; Unlucky when they differ (an anchor that was a root of a
    coefficient) or when the Vandermonde systems are inconsistent.
    Returns (polynomials, the Counted box: its points by stage)."""
    p = prime
    nvars = len(degrees)
    order = list(range(nvars)) if order is None else list(order)
    anchor = [rng.randrange(2, p) for _ in range(nvars)]
    alpha = [rng.randrange(2, p) for _ in range(nvars)]
    ask = Counted(evaluate)

    # stage 0: dense in the first variable, the others at their anchors
    first = order[0]
    xs = distinct_residues(rng, degrees[first] + 1, p, anchor[first])
    points = [_point(anchor, {first: x}) for x in xs]
    rows = ask(points, "%s%s" % (label, "variable 1"))
    if count is None:
        count = len(rows[0])
    polys: list[Polynomial] = []
    for f in range(count):
        coeffs = newton_coefficients(xs, [row[f] for row in rows], p)
        polys.append({(e,): c for e, c in enumerate(coeffs) if c})
    # stages 1 ..: one more variable each
    for j in range(1, nvars):
        done, var = order[:j], order[j]
        polys = _add_variable(ask, polys, done, var, degrees[var], anchor, alpha, p, rng,
                              "%svariable %d" % (label, j + 1))
    # back to the variables' own order
    out: list[Polynomial] = []
    for poly in polys:
        placed: Polynomial = {}
        for e, c in poly.items():
            full = [0] * nvars
            for position, var in enumerate(order):
                full[var] = e[position]
            placed[tuple(full)] = c
        out.append(placed)
    if checks:
        test = [tuple(rng.randrange(2, p) for _ in range(nvars)) for _ in range(checks)]
        rows = ask(test, "%scheck" % label)
        for z, row in zip(test, rows):
            for f, poly in enumerate(out):
                if evaluate_polynomial(poly, z, p) != row[f] % p:
                    raise Unlucky("polynomial %d differs from its values at a random point" % f)
    return out, ask


def distinct_residues(rng: random.Random, n: int, p: int, first: int | None = None) -> list[int]:
    """n distinct random residues in [2, p), `first` first when given."""
    out = [] if first is None else [first]
    seen = set(out)
    while len(out) < n:
        x = rng.randrange(2, p)
        if x not in seen:
            seen.add(x)
            out.append(x)
    return out[:n]


def _point(anchor, values):
    return tuple(values.get(i, a) for i, a in enumerate(anchor))


def _add_variable(ask, polys, done, var, degree, anchor, alpha, p, rng, stage):
    """Zippel's step: the polynomials in the variables `done` (their
    coefficients the values at the anchors of the rest) become polynomials
    in done + [var]."""
    if degree == 0:
        return [{e + (0,): c for e, c in poly.items()} for poly in polys]
    width = max((len(poly) for poly in polys), default=0)
    if width == 0:
        return polys
    xs = distinct_residues(rng, degree + 1, p, anchor[var])
    # one surplus Vandermonde point checks every system
    ks = range(1, width + 2)
    powers = [{v: pow(alpha[v], k, p) for v in done} for k in ks]
    points, owners = [], []
    for x in xs[1:]:
        for pw in powers:
            values = dict(pw)
            values[var] = x
            points.append(_point(anchor, values))
        owners.append(x)
    rows = ask(points, stage)
    size = len(powers)
    out = []
    for f, poly in enumerate(polys):
        monos = list(poly)
        nodes = [monomial_at(m, [alpha[v] for v in done], p) for m in monos]
        if len(set(nodes)) != len(nodes):
            raise Unlucky("two monomials take the same value at the Vandermonde point")
        columns = [[poly[m] for m in monos]]   # at x = anchor: the previous stage
        for block in range(len(owners)):
            seen = [row[f] for row in rows[block * size:(block + 1) * size]]
            columns.append(transposed_vandermonde(nodes, seen, p))
        grown: Polynomial = {}
        for i, m in enumerate(monos):
            coeffs = newton_coefficients(xs, [col[i] for col in columns], p)
            for e, c in enumerate(coeffs):
                if c:
                    grown[m + (e,)] = c
        out.append(grown)
    return out


def monomial_at(exponents: Sequence[int], values: Sequence[int], p: int) -> int:
    v = 1
    for x, e in zip(values, exponents):
        if e:
            v = v * pow(x, e, p) % p
    return v


def evaluate_polynomial(poly: Polynomial, z: Sequence[int], prime: int) -> int:
    """{exponents: residue} at the point z modulo `prime`."""
    return sum(c * monomial_at(e, z, prime) for e, c in poly.items()) % prime


def known_support(evaluate: Callable[[Sequence[Point], str], list[Row]],
                  supports: Sequence[Sequence[tuple[int, ...]]], nvars: int, prime: int,
                  rng: random.Random, stage: str) -> list[Polynomial]:
    """Polynomials with known monomials ({exponents: residue} per
    polynomial, supports[f] a list of exponent tuples): the values at the
    powers alpha^1, alpha^2, ... of one random point, as many as the widest
    support plus one that checks every system.  Unlucky when a check fails."""
    p = prime
    alpha = [rng.randrange(2, p) for _ in range(nvars)]
    width = max((len(s) for s in supports), default=0)
    points = [tuple(pow(a, k, p) for a in alpha) for k in range(1, width + 2)]
    rows = evaluate(points, stage)
    out = []
    for f, monos in enumerate(supports):
        nodes = [monomial_at(m, alpha, p) for m in monos]
        if len(set(nodes)) != len(nodes):
            raise Unlucky("two monomials take the same value at the Vandermonde point")
        coeffs = transposed_vandermonde(nodes, [row[f] for row in rows], p)
        out.append({m: c for m, c in zip(monos, coeffs) if c})
    return out


def multiply_powers(powers: Iterable[tuple[Polynomial, int]], nvars: int, p: int) -> Polynomial:
    """prod poly**e over [(poly, e)], polynomials as {exponents: residue}."""
    from flint import nmod_mpoly_ctx

    ctx = nmod_mpoly_ctx.get(tuple("z%d" % i for i in range(nvars)), modulus=p)
    out = ctx.from_dict({(0,) * nvars: 1})
    for poly, e in powers:
        out *= ctx.from_dict({k: c % p for k, c in poly.items()}) ** e
    return {tuple(int(e) for e in k): int(v) for k, v in out.to_dict().items() if int(v)}

