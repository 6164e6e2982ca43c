"""Sparse interpolation of polynomials and rational functions modulo a prime.

The functions are black boxes: `evaluate(points, stage)` returns, for each
point (a tuple of residues), one row with the value of every function there.
All functions share the points, so a stage asks for as many points as its
most demanding function needs, and every point serves them all.

Polynomials (`zippel`): Zippel's variable-by-variable interpolation.  The
first variable is interpolated densely with the others at random anchors;
each later variable z_j is added by solving, at deg_j more values of z_j, for
the coefficients of the monomials already found (a transposed Vandermonde
system whose points are the powers alpha^k of one random point), and then
interpolating each coefficient in z_j (Newton).  The points grow with the
number of terms, not with the number of monomials under the degree bounds.

Rational functions (`sparse_rational`): f = N/D with D(s) = 1 at a random
shift s.  Along the line s + t(z - s), Thiele's continued fraction in t
gives N(z)/D(s) and D(z)/D(s) from a few points, so the denominators are
interpolated first as polynomials whose values come from lines; then the
numerators are polynomials whose values f(z) D(z) come from one point each.
At later primes the terms are known: with the denominators read from the
earlier primes, one point per numerator term suffices.

Every random choice can be unlucky with a probability of about
(degree) / prime: such a choice raises `Unlucky`, which the caller answers by
drawing new random numbers; nothing unlucky is returned silently, because
every result is checked at points that did not build it.
"""

from __future__ import annotations

import random
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from . import line_factors
from .blackbox import Counted, Point, Row
from .polynomials import (Limits, Polynomial, Unlucky, distinct_residues,
                          evaluate_polynomial, horner, known_support, multiply_powers,
                          newton_coefficients, zippel)

if TYPE_CHECKING:
    import random

    from flint import nmod_poly

    from .blackbox import Point, Row
    from .polynomials import Polynomial


# ---------------------------------------------------------------------------
# univariate pieces


def rational_through(ts: Sequence[int], ys: Sequence[int], prime: int, num_degree: int,
                     den_degree: int, monic: bool = False) -> tuple[nmod_poly, nmod_poly]:
    """(numerator, denominator) as nmod_poly, with denominator(0) = 1 (or,
    with `monic`, a leading coefficient 1), of
    the rational function of degrees (num_degree, den_degree) through the
    points (ts[i], ys[i]): the first num_degree + den_degree + 1 points fix
    it (the extended Euclidean algorithm on the interpolating polynomial,
    stopped at the numerator's degree), the rest check it.  Unlucky when the
    points do not fit such a function (the degrees drop along this line) or
    the denominator vanishes at t = 0."""
    from flint import nmod_poly

    p = prime
    n = num_degree + den_degree + 1
    if len(ts) < n:
        raise ValueError("%d points for a function with %d unknowns" % (len(ts), n))
    r0 = nmod_poly([1], p)
    for t in ts[:n]:
        r0 = r0 * nmod_poly([-t % p, 1], p)
    r1 = nmod_poly(newton_coefficients(ts[:n], ys[:n], p), p)
    s0, s1 = nmod_poly([0], p), nmod_poly([1], p)
    while r1.degree() > num_degree:
        q, rest = divmod(r0, r1)
        r0, r1 = r1, rest
        s0, s1 = s1, s0 - q * s1
    num, den = r1, s1
    scale = int(den.coeffs()[-1]) if monic else int(den(0))
    coprime = num.is_zero() or num.gcd(den).is_one()
    if scale == 0 or den.degree() > den_degree or not coprime:
        raise Unlucky("the values along a line fit no function of the probed degrees")
    inverse = pow(scale, -1, p)
    num, den = num * inverse, den * inverse
    for t, y in zip(ts[n:], ys[n:]):
        dv = int(den(t))
        if dv == 0 or int(num(t)) * pow(dv, -1, p) % p != y % p:
            raise Unlucky("a point along a line does not fit the function of the probed degrees")
    return num, den


# ---------------------------------------------------------------------------
# polynomials: Zippel


# ---------------------------------------------------------------------------
# rational functions: denominators from lines, then numerators from points


@dataclass
class Shape:
    """What the degree probes told of one function f = N/D (num_total is
    -1 for f = 0):

    num_total, den_total: the degrees of N and D along a generic line;
    num_first, den_first: their degrees in the first variable (d) alone;
    num_rest, den_rest:   their degrees along a generic line of the other
                          variables, the first one fixed;
    num_partial, den_partial: their degrees in each variable.
    The last six are optional; with the first four, a denominator that is a
    polynomial in the first variable times one in the others is found from
    shorter lines; all of them limit the numerators' Zippel stages."""

    num_total: int
    den_total: int
    num_first: int | None = None
    den_first: int | None = None
    num_rest: int | None = None
    den_rest: int | None = None
    num_partial: tuple[int, ...] | None = None
    den_partial: tuple[int, ...] | None = None

    @property
    def zero(self) -> bool:
        return self.num_total < 0

    @property
    def has_denominator(self) -> bool:
        return not self.zero and self.den_total > 0

    @property
    def splittable(self) -> bool:
        return None not in (self.num_first, self.den_first, self.num_rest, self.den_rest)


@dataclass
class SparseRational:
    """f = N/D modulo `prime`: N and D as {exponents: residue}, scaled so
    that D's coefficient of `anchor` is 1 (None for f = 0)."""

    num: dict
    den: dict
    anchor: tuple

    def __call__(self, z: Sequence[int], prime: int) -> int:
        d = evaluate_polynomial(self.den, z, prime)
        if d == 0:
            raise Unlucky("the point is a pole of the function")
        return evaluate_polynomial(self.num, z, prime) * pow(d, -1, prime) % prime


def line_cost(degrees: Sequence[tuple[int, int] | None]) -> int:
    """Points on each line through the shift, the shift itself left out:
    enough for the fraction of every function with a denominator, plus one
    that confirms it.  degrees: [(numerator, denominator) degree or None
    for a function that needs no line]."""
    return max((n + m + 2 for n, m in filter(None, degrees)), default=1) - 1


class LineSampler:
    """Values of every function's N(z)/D(s) and D(z)/D(s) at points z, each
    from the line s + t (z - s) through one fixed random shift s: one
    rational function in t per function and line, read at t = 1.

    degrees[f]: the exact (numerator, denominator) degrees of function f
    along a generic line, or None for a function whose values are not
    wanted (its D(z)/D(s) reads 1).  `prefix`: values of the first
    variables, fixed on every line; the points z give the others."""

    def __init__(self, evaluate: Callable[[Sequence[Point], str], list[Row]],
                 degrees: Sequence[tuple[int, int] | None], prime: int, rng: random.Random,
                 nvars: int, prefix: Iterable[int] = ()) -> None:
        self.evaluate, self.degrees, self.prime = evaluate, degrees, prime
        self.prefix = tuple(prefix)
        self.shift = tuple(rng.randrange(2, prime) for _ in range(nvars))
        self.ts = distinct_residues(rng, line_cost(degrees), prime)
        self.at_shift: list[int] | None = None

    def values(self, points: Sequence[Point], stage: str) -> list[Any]:
        """What _read makes of each point's line: here ([N(z)/D(s) per
        function], [D(z)/D(s) per function])."""
        p, s = self.prime, self.shift
        batch = [] if self.at_shift is not None else [self.prefix + s]
        for z in points:
            for t in self.ts:
                batch.append(self.prefix + tuple((a + t * (b - a)) % p for a, b in zip(s, z)))
        rows = self.evaluate(batch, stage)
        if self.at_shift is None:
            self.at_shift, rows = rows[0], rows[1:]
        width = len(self.ts)
        return [self._read(rows[i * width:(i + 1) * width], z) for i, z in enumerate(points)]

    def _along(self, line, f):
        """(N, D) in t of function f along the line whose values (after the
        shift's) are `line`; Unlucky where its degrees drop there."""
        degrees, at_shift = self.degrees[f], self.at_shift
        assert degrees is not None and at_shift is not None
        ys = [at_shift[f]] + [row[f] for row in line]
        num, den = rational_through([0] + self.ts, ys, self.prime, *degrees)
        if (num.degree(), den.degree()) != tuple(degrees):
            raise Unlucky("the degrees drop along a line: its point is special")
        return num, den

    def _read(self, line, z):
        nums: list[int | None] = []
        dens: list[int] = []
        for f, degrees in enumerate(self.degrees):
            if degrees is None:
                nums.append(None)
                dens.append(1)
                continue
            num, den = self._along(line, f)
            nums.append(int(num(1)))
            dens.append(int(den(1)))
        return nums, dens


class FactorLines(LineSampler):
    """Values at points z of the functions' denominators, factor by factor.

    On each line through the shift, every denominator's restriction is
    factored (nmod_poly); its irreducible factors are grouped by their
    signature, the exponent with which each divides each function's
    denominator.  A group is the line's image of one product of
    multivariate factors with that signature (IBP denominators are powers
    of a few polynomials that recur across the functions), read at t = 1
    with the value 1 at t = 0: a value of Q(z)/Q(s).  Every line must show
    the same signatures, or the line is unlucky.

    The first line reads every function.  Later lines read only witnesses:
    the functions of smallest degrees whose exponents still tell every
    group from every other, so that the lines are as short as they can be.

    `candidates`: known polynomials ({exponents: int} in the lines'
    variables) divided out of every denominator before its factors are
    grouped, with the linear factors in d (the first variable, when no
    prefix fixes it) that have small rational roots (ibpkit.line_factors):
    the groups are then only what they leave, and their witnesses the
    functions of lowest degrees that carry them.  self.known[f]: what the
    first line divided out of f, [(polynomial, power)]."""

    def __init__(self, *args: Any, candidates: Iterable[Polynomial] = (), **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.candidates = list(candidates)
        self.known: dict[int, list] = {}
        self.signatures: list[tuple[tuple[int, int], ...]] = []
        self.group_degrees: list[int] = []
        self.wanted = [f for f, d in enumerate(self.degrees) if d is not None]
        self.all_degrees = list(self.degrees)
        # {signature over the witnesses: signature over all}, once the first line is read
        self.seen_as: dict[tuple[tuple[int, int], ...], tuple[tuple[int, int], ...]] = {}
        self._first = True

    def _read(self, line, z):
        """[value of each group's Q(z)/Q(s)] from the line of a point; the
        groups are self.signatures, in their order, fixed by the first line."""
        from flint import nmod_poly

        p, s = self.prime, self.shift
        direction = tuple((b - a) % p for a, b in zip(s, z))
        lines = [(c, line_factors.restrict(c, s, direction, p)) for c in self.candidates]
        restricted = [(c, r) for c, r in lines if r is not None]
        d_line = None if self.prefix or not self.candidates else (s[0], direction[0])
        where: dict[tuple[int, ...], list[tuple[int, int]]] = {}   # factor -> [(f, exponent)]
        known = {}
        for f, degrees in enumerate(self.degrees):
            if degrees is None:
                continue
            _num, den = self._along(line, f)
            den, known[f] = line_factors.explain(den, restricted, d_line, len(s), p)
            for factor, exponent in den.factor()[1]:
                where.setdefault(tuple(int(c) for c in factor.coeffs()), []).append((f, exponent))
        groups: dict[tuple[tuple[int, int], ...], nmod_poly] = {}
        for coeffs, signature in where.items():
            key = tuple(signature)
            groups[key] = groups.get(key, nmod_poly([1], p)) * nmod_poly(list(coeffs), p)
        if self._first:
            self._first = False
            self.known = known
            self.signatures = sorted(groups)
            self.group_degrees = [groups[key].degree() for key in self.signatures]
            self._choose_witnesses()
        else:
            if sorted(groups) != sorted(self.seen_as):
                raise Unlucky("the denominators factor differently along another line")
            groups = {self.seen_as[key]: q for key, q in groups.items()}
        out = []
        for key in self.signatures:
            q = groups[key]
            out.append(int(q(1)) * pow(int(q(0)), -1, p) % p)
        return out

    def _choose_witnesses(self):
        """Keep reading only the functions of smallest degrees along a line
        that still tell the groups apart; shorten the lines to them."""
        chosen = set()
        # every wanted function has its degrees (`or ()` tells the type checker so)
        by_cost = sorted(self.wanted, key=lambda f: sum(self.degrees[f] or ()))
        for f in by_cost:
            restricted = {key: tuple((h, e) for h, e in key if h in chosen)
                          for key in self.signatures}
            if all(restricted.values()) and len(set(restricted.values())) == len(restricted):
                break
            chosen.add(f)
        self.seen_as = {tuple((h, e) for h, e in key if h in chosen): key
                        for key in self.signatures}
        self.degrees = [d if f in chosen else None for f, d in enumerate(self.degrees)]
        self.ts = self.ts[:line_cost(self.degrees)]


def _denominators_by_factor(lines, degrees, p, rng, label, checks, order, note=None):
    """{f: [(polynomial, power)]} for every function that `lines`
    (FactorLines) reads: Zippel on each group of factors; each D is the
    product of what the lines' candidates explained and its groups' powers
    (a group Q with Q(s) = 1 at the lines' shift)."""
    # a first line names the groups and bounds their degrees: a group's
    # degree along a line is its total degree
    lines.values([tuple(rng.randrange(2, p) for _ in degrees)], label + "factors")
    top = max(lines.group_degrees, default=0)
    if note is not None:
        note("%d groups of denominator factors, of degrees up to %d; lines of %d points, "
             "then %d" % (len(lines.signatures), top, line_cost(lines.all_degrees),
                          len(lines.ts)))
    groups: list[Polynomial] = []
    if lines.signatures:
        bounds = [min(b, top) for b in degrees]
        # a group's degree along a line is its total degree: a limit for Zippel
        limits = [[((1,) * len(degrees), d)] for d in lines.group_degrees]
        try:
            groups, _ = zippel(lines.values, len(lines.signatures), bounds, p, rng, label,
                               checks, order, limits)
        except Unlucky:
            groups, _ = zippel(lines.values, len(lines.signatures), bounds, p, rng, label,
                               checks, order)
    signatures = lines.signatures
    return {f: lines.known.get(f, []) + [(g, e) for g, signature in zip(groups, signatures)
                                         for h, e in signature if h == f]
            for f in lines.wanted}


def sparse_rational(evaluate: Callable[[Sequence[Point], str], list[Row]], shapes: Sequence[Shape],
                    num_degrees: Sequence[int], den_degrees: Sequence[int], prime: int,
                    rng: random.Random, order: Sequence[int] | None = None, checks: int = 1,
                    note: Callable[[str], None] | None = None,
                    known: Mapping[int, Sequence[tuple[Polynomial, int]]] | None = None,
                    candidates: Sequence[Polynomial] = (), cost: dict[str, int] | None = None,
                    num_order: Sequence[int] | None = None
                    ) -> tuple[list[SparseRational | None], dict[str, int]]:
    """Every function f = N/D (its values from evaluate(points, stage)) as
    a SparseRational modulo `prime` (None for a function that is zero).

    shapes[f]: its Shape; num_degrees[i], den_degrees[i]: bounds on the
    degree of every N and every D in variable i; `order`: the order in
    which Zippel adds the variables.  The denominators come first: where
    D(z) = A(z_0) B(z_1, ...), A from two lines in z_0 and B by Zippel in
    the other variables, each value from a line with z_0 fixed; the others
    by Zippel in all variables, each value from a line.  Then the
    numerators, by Zippel, each value f(z) D(z) from one point.  `known`:
    {f: [(polynomial, power)]} for the functions whose denominators are
    found already (as ibpkit.factor_guess finds them), which take no line;
    `candidates`: polynomials that the lines divide out first (see
    FactorLines); `cost`: the {stage: points} to add this call's points to;
    `num_order`: the order in which Zippel adds the variables to the
    numerators (default: `order`).
    Returns (functions, {stage: points})."""
    p = prime
    nvars = len(num_degrees)
    counted = Counted(evaluate)
    if cost is not None:
        counted.stages = cost

    dens = Denominators(len(shapes), nvars, p)
    for f, powers in (known or {}).items():
        dens.put(f, powers)
    wanted = [f for f, s in enumerate(shapes) if s.has_denominator and f not in (known or {})]
    split = {}
    if nvars > 1 and wanted and all(shapes[f].splittable for f in wanted):
        split = _split_first(counted, shapes, wanted, den_degrees, p, rng, order, checks, note,
                             candidates)
    rest = [f for f in wanted if f not in split]
    if rest:
        lines = FactorLines(counted, [(shapes[f].num_total, shapes[f].den_total)
                                      if f in rest else None for f in range(len(shapes))],
                            p, rng, nvars, candidates=candidates)
        split.update(_denominators_by_factor(lines, den_degrees, p, rng, "denominators, ",
                                             checks, order, note))
    for f, powers in split.items():
        dens.put(f, powers)
    if note is not None:
        note("denominators: up to %d terms, of %d distinct factors, after %d points"
             % (max(len(dens.expanded(f)) for f in range(len(shapes))), len(dens.factors),
                counted.points))

    def num_values(points, stage):
        rows = counted(points, stage)
        return [[v * d % p for v, d in zip(row, dens.at(z))] for z, row in zip(points, rows)]

    num_order = order if num_order is None else num_order
    try:
        contents = numerator_contents(counted, shapes, dens, p, rng)
        if contents.polys and note is not None:
            note("numerators: factors in d alone divided out of %d, of degrees up to %d"
                 % (len(contents.of), max(len(c) - 1 for c in contents.polys)))
        parts, _ = zippel(contents.divided(num_values), len(shapes), num_degrees, p, rng,
                          "numerators, ", checks, num_order,
                          numerator_limits(shapes, dens, contents))
        nums = contents.multiplied(parts, nvars)
    except Unlucky as exc:
        # the limits or the factors in d did not hold (or a random choice was
        # unlucky): every stage in full, bounded by the degrees alone
        if note is not None:
            note("numerators: %s; again without the degree limits" % exc)
        nums, _ = zippel(num_values, len(shapes), num_degrees, p, rng, "numerators, ", checks,
                         num_order)
    if note is not None:
        note("numerators: up to %d terms, %d in all, after %d points"
             % (max(len(n) for n in nums), sum(len(n) for n in nums), counted.points))
    out = [None if s.zero or not n else _normalised(n, dens.expanded(f), None, p)
           for f, (s, n) in enumerate(zip(shapes, nums))]
    return out, counted.stages


def numerator_limits(shapes: Sequence[Shape], dens: Denominators,
                     contents: Contents | None = None) -> list[Limits]:
    """The degree Limits of every function's numerator N * D' / D, D' its
    denominator as found (dens) and N / D as probed (shapes): N's degrees
    raised by what D' has beyond D, which is nothing where D' is D up to a
    constant, and lowered by the factor in d alone that `contents` divides
    out.  Total degree, degree in the first variable and in the others
    together, and in each variable, where the shape tells them."""
    out: list[Limits] = []
    for f, shape in enumerate(shapes):
        if shape.zero:
            out.append([])
            continue
        den = list(dens.expanded(f))
        nvars = dens.nvars
        divided = 0 if contents is None else contents.degree(f)

        def limit(weights: tuple[int, ...], num: int | None, probed: int | None) -> None:
            if num is not None and probed is not None:
                found = max(sum(w * e for w, e in zip(weights, m)) for m in den)
                limits.append((weights, num + found - probed - weights[0] * divided))

        limits: Limits = []
        limit((1,) * nvars, shape.num_total, shape.den_total)
        if nvars > 1:
            limit((1,) + (0,) * (nvars - 1), shape.num_first, shape.den_first)
            limit((0,) + (1,) * (nvars - 1), shape.num_rest, shape.den_rest)
        if shape.num_partial is not None and shape.den_partial is not None:
            for i in range(nvars):
                limit(tuple(int(j == i) for j in range(nvars)), shape.num_partial[i],
                      shape.den_partial[i])
        out.append(limits)
    return out


class Contents:
    """The factors in d alone of the numerators (their contents as
    polynomials in the other variables, monic, constant first), divided out
    before Zippel: a numerator dense in d loses a value of d per degree
    divided, in the stage that adds d, on each of its monomials."""

    def __init__(self, prime: int, polys: list[list[int]] | None = None,
                 of: dict[int, int] | None = None):
        self.prime = prime
        self.polys = polys or []          # the distinct factors
        self.of = of or {}                # function: index of its factor

    def degree(self, f: int) -> int:
        return len(self.polys[self.of[f]]) - 1 if f in self.of else 0

    def divided(self, evaluate: Callable[[Sequence[Point], str], list[Row]]
                ) -> Callable[[Sequence[Point], str], list[Row]]:
        """evaluate(points, stage) with the value of each function f
        divided by its factor at the point's d; Unlucky at a root."""
        p = self.prime
        if not self.polys:
            return evaluate

        def values(points: Sequence[Point], stage: str) -> list[Row]:
            rows = evaluate(points, stage)
            out = []
            for z, row in zip(points, rows):
                at = [horner(c, z[0], p) for c in self.polys]
                if not all(at):
                    raise Unlucky("a point's d is a root of a numerator's factor in d")
                inverse = [pow(a, -1, p) for a in at]
                row = list(row)
                for f, k in self.of.items():
                    row[f] = row[f] * inverse[k] % p
                out.append(row)
            return out

        return values

    def multiplied(self, parts: list[Polynomial], nvars: int) -> list[Polynomial]:
        """The numerators: each part times its function's factor in d."""
        out = list(parts)
        zero = (0,) * (nvars - 1)
        for f, k in self.of.items():
            if parts[f]:
                factor = {(e,) + zero: c for e, c in enumerate(self.polys[k]) if c}
                out[f] = multiply_powers([(factor, 1), (parts[f], 1)], nvars, self.prime)
        return out


def numerator_contents(counted: Counted, shapes: Sequence[Shape], dens: Denominators, p: int,
                       rng: random.Random) -> Contents:
    """The Contents of the numerators N = f D' (D' as found): N along two
    lines in d, the other variables at random values, is interpolated
    (its degree in d plus one point, and one that checks each line), and
    the greatest common divisor of the two is N's factor in d alone, but
    for a probability of about degree / prime that a wrong one breaks the
    numerators' checks.  A line that does not fit the degree leaves its
    function's numerator whole."""
    from flint import nmod_poly

    nvars = dens.nvars
    tops = {}
    for f, shape in enumerate(shapes):
        if nvars > 1 and not shape.zero and shape.num_first and shape.den_first is not None:
            in_d = max(m[0] for m in dens.expanded(f))
            tops[f] = shape.num_first + in_d - shape.den_first
    tops = {f: top for f, top in tops.items() if top > 0}
    if not tops:
        return Contents(p)
    width = max(tops.values()) + 2
    xs = distinct_residues(rng, width, p)
    bases = [tuple(rng.randrange(2, p) for _ in range(nvars - 1)) for _ in range(2)]
    points = [(x,) + b for b in bases for x in xs]
    rows = counted(points, "numerators, d alone")
    values = [[v * d % p for v, d in zip(row, dens.at(z))] for z, row in zip(points, rows)]
    polys: list[list[int]] = []
    index: dict[tuple[int, ...], int] = {}
    of: dict[int, int] = {}
    for f, top in tops.items():
        lines = []
        for k in range(2):
            ys = [row[f] for row in values[k * width:(k + 1) * width]]
            coeffs = newton_coefficients(xs[:top + 1], ys[:top + 1], p)
            line = nmod_poly(coeffs, p)
            if any(int(line(x)) != y for x, y in zip(xs[top + 1:], ys[top + 1:])):
                break
            lines.append(line)
        if len(lines) < 2 or lines[0].is_zero():
            continue
        common = lines[0].gcd(lines[1])
        if common.degree() < 1:
            continue
        lead = pow(int(common.coeffs()[-1]), -1, p)
        key = tuple(int(c) * lead % p for c in common.coeffs())
        if key not in index:
            index[key] = len(polys)
            polys.append(list(key))
        of[f] = index[key]
    return Contents(p, polys, of)


class Denominators:
    """Every function's denominator as powers of factors that the functions
    share ({exponents: residue}): at a point, each factor is evaluated once."""

    def __init__(self, count: int, nvars: int, prime: int) -> None:
        self.nvars, self.prime = nvars, prime
        self.factors: list[Polynomial] = []
        self.index: dict[tuple[tuple[tuple[int, ...], int], ...], int] = {}
        # [(factor index, power)] per function
        self.powers: list[list[tuple[int, int]]] = [[] for _ in range(count)]

    def put(self, f: int, powers: Iterable[tuple[Polynomial, int]]) -> None:
        """Function f's denominator is the product of [(polynomial, power)]."""
        self.powers[f] = []
        for poly, power in powers:
            poly = {e: c % self.prime for e, c in poly.items() if c % self.prime}
            key = tuple(sorted(poly.items()))
            if key not in self.index:
                self.index[key] = len(self.factors)
                self.factors.append(poly)
            self.powers[f].append((self.index[key], power))

    def at(self, z: Sequence[int]) -> list[int]:
        """[every function's denominator at the point z]."""
        p = self.prime
        values = [evaluate_polynomial(c, z, p) for c in self.factors]
        out = []
        for powers in self.powers:
            v = 1
            for i, power in powers:
                v = v * pow(values[i], power, p) % p
            out.append(v)
        return out

    def expanded(self, f: int) -> Polynomial:
        """Function f's denominator as one polynomial."""
        return multiply_powers([(self.factors[i], e) for i, e in self.powers[f]], self.nvars,
                               self.prime)


def _split_first(counted, shapes, wanted, den_degrees, p, rng, order, checks, note=None,
                 candidates=()):
    """{f: D} for the functions of `wanted` whose denominator D is A(z_0)
    B(z_1, ...): A (monic) is the denominator of f along two lines in z_0
    alone, the same for both; B is found by Zippel in the other variables,
    each value from a line on which z_0 is fixed (shorter than a line in
    all variables).  D is A B, with B scaled by its value at the lines'
    shift, the same scale at every point."""
    nvars = len(den_degrees)
    width = max(shapes[f].num_first + shapes[f].den_first + 2 for f in wanted)
    xs = distinct_residues(rng, width, p)
    bases = [tuple(rng.randrange(2, p) for _ in range(nvars - 1)) for _ in range(2)]
    rows = counted([(x,) + b for b in bases for x in xs], "denominators, d alone")
    firsts = {}
    for f in wanted:
        shape = shapes[f]
        monic = []
        for k in range(2):
            ys = [row[f] for row in rows[k * width:(k + 1) * width]]
            try:
                num, den = rational_through(xs, ys, p, shape.num_first, shape.den_first, True)
            except Unlucky:
                break
            if (num.degree(), den.degree()) == (shape.num_first, shape.den_first):
                monic.append([int(c) for c in den.coeffs()])
        if len(monic) == 2 and monic[0] == monic[1]:
            firsts[f] = monic[0]
    if not firsts:
        return {}
    fixed = (rng.randrange(2, p),)
    degrees = [(shapes[f].num_rest, shapes[f].den_rest)
               if f in firsts and shapes[f].den_rest > 0 else None for f in range(len(shapes))]
    rests = {}
    if any(degrees):
        lines = FactorLines(counted, degrees, p, rng, nvars - 1, fixed,
                            candidates=[{e[1:]: c for e, c in poly.items()}
                                        for poly in candidates])
        rest_order = None if order is None else [v - 1 for v in order if v != 0]
        rests = _denominators_by_factor(lines, den_degrees[1:], p, rng,
                                        "denominators, invariants, ", checks, rest_order, note)
    zero = (0,) * (nvars - 1)
    return {f: [({(i,) + zero: a for i, a in enumerate(firsts[f]) if a}, 1)]
            + [({(0,) + e: c for e, c in poly.items()}, power) for poly, power in rests.get(f, [])]
            for f in firsts}


def _normalised(num, den, anchor, p):
    """SparseRational with D's `anchor` coefficient 1; the anchor, when not
    given, is D's first monomial by total degree, then exponents."""
    if anchor is None:
        anchor = min(den, key=lambda e: (sum(e), e))
    scale = den.get(anchor, 0)
    if scale == 0:
        raise Unlucky("the prime %d divides the coefficient that normalises a denominator" % p)
    inverse = pow(scale, -1, p)
    return SparseRational({e: c * inverse % p for e, c in num.items()},
                          {e: c * inverse % p for e, c in den.items()}, anchor)


def known_rational(evaluate: Callable[[Sequence[Point], str], list[Row]], shapes: Sequence[Shape],
                   known: Sequence[SparseRational | None], prime: int, rng: random.Random,
                   dens: Sequence[Polynomial | None] | None = None
                   ) -> tuple[list[SparseRational | None], dict[str, int]]:
    """Every function modulo a further `prime`, its monomials known from an
    earlier prime (`known`: a SparseRational or None per function).

    dens: the denominators modulo `prime` ({exponents: residue} with the
    anchor coefficient 1) when the earlier primes already read them as
    rational numbers; the numerators then take one point per term.  When
    they are not given, or a numerator's check shows that a guessed
    denominator was wrong, the denominators come from lines first.
    Returns (functions, {stage: points})."""
    p = prime
    live = [k for k in known if k is not None]
    if not live:
        return [None] * len(known), {}
    nvars = len(next(iter(live[0].den)))
    counted = Counted(evaluate)

    if dens is not None:
        try:
            return _numerators(counted, known, dens, nvars, p, rng), counted.stages
        except Unlucky:
            pass   # a guessed denominator was wrong: read them from lines
    lines = LineSampler(counted, [(s.num_total, s.den_total) if s.has_denominator else None
                                  for s in shapes], p, rng, nvars)
    den_supports = [sorted(k.den) if k is not None else [(0,) * nvars] for k in known]
    raw = known_support(lambda pts, st: [d for _, d in lines.values(pts, st)],
                        den_supports, nvars, p, rng, "denominators")
    dens = []
    for k, den in zip(known, raw):
        if k is None:
            dens.append(None)
            continue
        scale = den.get(k.anchor, 0)
        if scale == 0:
            raise Unlucky("the prime %d divides the coefficient that normalises a "
                          "denominator" % p)
        inverse = pow(scale, -1, p)
        dens.append({e: c * inverse % p for e, c in den.items()})
    return _numerators(counted, known, dens, nvars, p, rng), counted.stages


def _numerators(counted, known, dens, nvars, p, rng):
    def values(points, stage):
        rows = counted(points, stage)
        return [[0 if dens[f] is None else
                 row[f] * evaluate_polynomial(dens[f], z, p) % p
                 for f in range(len(known))] for z, row in zip(points, rows)]

    supports = [sorted(k.num) if k is not None else [] for k in known]
    nums = known_support(values, supports, nvars, p, rng, "numerators")
    return [None if k is None else SparseRational(num, den, k.anchor)
            for k, num, den in zip(known, nums, dens)]
