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

Degree limits (`limits`, for example a polynomial's total degree and its
degree in some of the variables) shorten a stage: the coefficient of a
monomial m found so far is a polynomial in z_j of degree at most what the
limits leave beside m, so after that many values of z_j it is known, and
the later values' systems solve only for the monomials still open (the
known ones' part is subtracted).  Each value of z_j then takes as many
points as the widest polynomial has monomials still open, plus one that
checks.  Wrong limits break the surplus checks or the final check, which
raise Unlucky.

Every random choice can be unlucky with a probability of about
(degree) / prime: such a choice raises `Unlucky`, which the caller answers
by drawing new random numbers.
"""

from __future__ import annotations

import random
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING

from .blackbox import Counted

if TYPE_CHECKING:
    import random

    from .blackbox import Point, Row

#: a polynomial modulo a prime: {exponent tuple: residue}, zero terms left out
Polynomial = dict[tuple[int, ...], int]

#: a polynomial's degree limits, [(weights, limit)]: sum(w * e) <= limit for
#: every monomial e, the weights non-negative, one a variable
Limits = list[tuple[tuple[int, ...], int]]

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
           checks: int = 1, order: Sequence[int] | None = None,
           limits: list[Limits] | None = None) -> tuple[list[Polynomial], Counted]:
    """`count` polynomials (None: as many as the first row has values) in
    len(degrees) variables modulo `prime`, each
    as {exponent tuple: residue} (zero coefficients left out), from their
    values: evaluate(points, stage) -> [[value of each polynomial] per point].

    degrees[i] bounds every polynomial's degree in variable i.  `order` is
    the order in which the variables are added (default: as given).
    `limits`: the degree Limits of each polynomial (weights in the
    variables' own order), which shorten the stages after the first.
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
        stage = "%svariable %d" % (label, j + 1)
        if limits is None:
            polys = _add_variable(ask, polys, done, var, degrees[var], anchor, alpha, p, rng,
                                  stage)
        else:
            polys = _add_variable_limited(ask, polys, done, var, degrees[var], anchor, alpha, p,
                                          rng, stage, limits)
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


def open_powers(monos: list[tuple[int, ...]], done: list[int], var: int, degree: int,
                limits: Limits) -> list[int]:
    """For each monomial m of the variables `done` (exponents in that
    order), the highest power of variable `var` that a term m * z_var**k
    can have within `degree` and `limits`.  Unlucky where a monomial is
    already beyond the limits: they are wrong."""
    out = []
    for m in monos:
        top = degree
        for weights, limit in limits:
            used = sum(weights[v] * e for v, e in zip(done, m))
            if used > limit:
                raise Unlucky("a term found is beyond the degree limits")
            if weights[var] > 0:
                top = min(top, (limit - used) // weights[var])
        out.append(top)
    return out


def _add_variable_limited(ask: Counted, polys: list[Polynomial], done: list[int], var: int,
                          degree: int, anchor: list[int], alpha: list[int], p: int,
                          rng: random.Random, stage: str,
                          limits: list[Limits]) -> list[Polynomial]:
    """_add_variable within degree limits: the coefficient of monomial m of
    polynomial f is interpolated in z_var through as many values as
    open_powers allows it, plus one; at the value x_i of z_var, the
    Vandermonde systems solve only for the monomials still open there, the
    known ones' part subtracted, so x_i takes as many points as the widest
    polynomial has open monomials, plus one that checks every system."""
    if degree == 0 or not any(polys):
        return [{e + (0,): c for e, c in poly.items()} for poly in polys]
    monos = [list(poly) for poly in polys]
    tops = [open_powers(ms, done, var, degree, limits[f]) for f, ms in enumerate(monos)]
    nodes = []
    for ms in monos:
        row = [monomial_at(m, [alpha[v] for v in done], p) for m in ms]
        if len(set(row)) != len(row):
            raise Unlucky("two monomials take the same value at the Vandermonde point")
        nodes.append(row)
    rounds = max((max(ts, default=0) for ts in tops), default=0)
    xs = distinct_residues(rng, rounds + 1, p, anchor[var])
    # columns[f][i]: the coefficient of monomials[f][i] at x_0, x_1, ...
    columns = [[[poly[m]] for m in ms] for poly, ms in zip(polys, monos)]
    closed: list[dict[int, list[int]]] = [{} for _ in polys]   # f: {i: coefficients in z_var}
    for step in range(1, rounds + 1):
        x = xs[step]
        for f, ts in enumerate(tops):
            for i, top in enumerate(ts):
                if top == step - 1:
                    closed[f][i] = newton_coefficients(xs[:step], columns[f][i], p)
        open_ = [[i for i, top in enumerate(ts) if top >= step] for ts in tops]
        size = max(len(o) for o in open_) + 1
        points = [_point(anchor, _powers_at(done, alpha, k, var, x, p))
                  for k in range(1, size + 1)]
        rows = ask(points, stage)
        for f, opened in enumerate(open_):
            if not opened:
                continue
            want = len(opened) + 1
            known = [(nodes[f][i], horner(closed[f][i], x, p)) for i in closed[f]]
            known_part = power_sums([r for r, _ in known], [c for _, c in known], want, p)
            seen = [(row[f] - k) % p for row, k in zip(rows[:want], known_part)]
            solved = transposed_vandermonde([nodes[f][i] for i in opened], seen, p)
            for i, c in zip(opened, solved):
                columns[f][i].append(c)
    out = []
    for f, ms in enumerate(monos):
        grown: Polynomial = {}
        for i, m in enumerate(ms):
            coeffs = closed[f].get(i)
            if coeffs is None:
                coeffs = newton_coefficients(xs[:tops[f][i] + 1], columns[f][i], p)
            for e, c in enumerate(coeffs):
                if c:
                    grown[m + (e,)] = c
        out.append(grown)
    return out


def _powers_at(done, alpha, k, var, x, p):
    """{variable: value}: alpha**k for the variables `done`, x for `var`."""
    values = {v: pow(alpha[v], k, p) for v in done}
    values[var] = x
    return values


def horner(coeffs: Sequence[int], x: int, p: int) -> int:
    """The polynomial of `coeffs` (constant first) at x modulo p."""
    v = 0
    for c in reversed(coeffs):
        v = (v * x + c) % p
    return v


#: below this many products, power_sums multiplies term by term
DIRECT_POWER_SUMS = 4096


def power_sums(nodes: list[int], weights: list[int], count: int, p: int) -> list[int]:
    """[sum_m weights[m] * nodes[m]**k for k = 1, ..., count] modulo p:
    the transposed Vandermonde product.  Many terms go through the series
    sum_m w_m r_m / (1 - r_m t), its numerator and denominator built as a
    product tree of FLINT polynomials."""
    if count <= 0:
        return []
    if not nodes:
        return [0] * count
    if len(nodes) * count <= DIRECT_POWER_SUMS:
        terms = [w * r % p for r, w in zip(nodes, weights)]
        out = []
        for _ in range(count):
            out.append(sum(terms) % p)
            terms = [t * r % p for t, r in zip(terms, nodes)]
        return out
    from flint import nmod_poly

    level = [(nmod_poly([w * r % p], p), nmod_poly([1, -r % p], p))
             for r, w in zip(nodes, weights)]
    while len(level) > 1:
        paired = []
        for k in range(0, len(level) - 1, 2):
            (a, b), (c, d) = level[k], level[k + 1]
            paired.append((a * d + c * b, b * d))
        if len(level) % 2:
            paired.append(level[-1])
        level = paired
    num, den = level[0]
    series = num.mul_low(den.inverse_series_trunc(count), count)
    coeffs = [int(c) for c in series.coeffs()]
    return coeffs + [0] * (count - len(coeffs))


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

