"""Sparse interpolation modulo a prime (ibpkit.reconstruct.sparse): the univariate
pieces against random polynomials, Zippel's interpolation and the rational
functions against black boxes of known sparse and dense shapes, and the
unlucky primes, points and anchors, which must raise Unlucky and never
return a wrong function."""

import random
from itertools import product

import pytest

from ibpkit.reconstruct import polynomials as pl
from ibpkit.reconstruct import sparse as sp

P1 = 2**63 - 25
P2 = 9223372036854775643          # the largest prime below P1


def value(poly, z, p):
    """{exponents: integer} at z modulo p."""
    return pl.evaluate_polynomial({e: c % p for e, c in poly.items()}, z, p)


def black_box(functions, p, calls=None, corrupt=None):
    """evaluate(points, stage) for functions [(N, D)] of integer
    polynomials ({exponents: int}; N = {} for zero).  corrupt(index)
    -> True makes the value of that call's point wrong."""
    seen = [0]

    def evaluate(points, stage):
        rows = []
        for z in points:
            row = []
            for num, den in functions:
                v = value(num, z, p) * pow(value(den, z, p), -1, p) % p
                if corrupt is not None and corrupt(seen[0]):
                    v = (v + 1) % p
                row.append(v)
            rows.append(row)
            seen[0] += 1
        if calls is not None:
            calls.append((stage, len(points)))
        return rows

    return evaluate


def expand(factors, nvars):
    """The product of polynomials ({exponents: int}) as one."""
    out = {(0,) * nvars: 1}
    for f in factors:
        nxt = {}
        for e1, c1 in out.items():
            for e2, c2 in f.items():
                e = tuple(a + b for a, b in zip(e1, e2))
                nxt[e] = nxt.get(e, 0) + c1 * c2
        out = {e: c for e, c in nxt.items() if c}
    return out


def shape_of(num, den, split=True):
    """The Shape of N/D (reduced); with `split`, with the degrees in d alone
    and in the invariants alone."""
    if not num:
        return sp.Shape(-1, 0)
    total = [max(sum(e) for e in poly) for poly in (num, den)]
    if not split:
        return sp.Shape(*total)
    first = [max(e[0] for e in poly) for poly in (num, den)]
    rest = [max(sum(e[1:]) for e in poly) for poly in (num, den)]
    return sp.Shape(total[0], total[1], first[0], first[1], rest[0], rest[1])


def degrees_of(polys, nvars):
    return [max((e[i] for poly in polys for e in poly), default=0) for i in range(nvars)]


def normalised(num, den, p):
    """(N, D) modulo p with D's first monomial (total degree, exponents) 1."""
    anchor = min(den, key=lambda e: (sum(e), e))
    inv = pow(den[anchor] % p, -1, p)
    return ({e: c * inv % p for e, c in num.items() if c % p},
            {e: c * inv % p for e, c in den.items() if c % p})


# variables (d, z1, z2, z3): linear factors of the kind IBP denominators have
D = lambda c: {(1, 0, 0, 0): 1, (0, 0, 0, 0): -c}                          # d - c
Z1, Z2, Z3 = {(0, 1, 0, 0): 1}, {(0, 0, 1, 0): 1}, {(0, 0, 0, 1): 1}
ONE_PLUS_Z1 = {(0, 0, 0, 0): 1, (0, 1, 0, 0): 1}
MIXED = {(1, 1, 0, 0): 1, (0, 0, 1, 0): 3, (0, 0, 0, 0): -1}               # d z1 + 3 z2 - 1
GRAM = {(0, 2, 0, 0): 1, (0, 0, 2, 0): 1, (0, 1, 1, 0): -2, (0, 1, 0, 0): 3,
        (0, 0, 1, 1): 5, (0, 0, 0, 0): -1}                                   # mixed, quadratic
SPARSE_NUM = {(2, 7, 0, 1): 3, (0, 0, 9, 0): -5, (1, 1, 1, 1): 7, (0, 3, 0, 6): 1,
              (3, 0, 0, 0): -2}
ONE = {(0, 0, 0, 0): 1}


def dense(degree, nvars, rng):
    return {e: rng.randrange(-9, 10) or 1 for e in product(range(degree + 1), repeat=nvars)
            if sum(e) <= degree}


# ---------------------------------------------------------------------------
# univariate pieces


@pytest.mark.parametrize("degree", [0, 1, 2, 7, 20])
def test_newton_interpolation_recovers_a_random_polynomial(degree):
    rng = random.Random(degree)
    coeffs = [rng.randrange(P1) for _ in range(degree + 1)]
    xs = rng.sample(range(2, 10**9), degree + 1)
    ys = [sum(c * pow(x, k, P1) for k, c in enumerate(coeffs)) % P1 for x in xs]
    assert pl.newton_coefficients(xs, ys, P1) == coeffs


def test_newton_interpolation_rejects_repeated_nodes():
    with pytest.raises(ValueError, match="not distinct"):
        pl.newton_coefficients([5, 7, 5], [1, 2, 3], P1)


@pytest.mark.parametrize("terms, surplus", [(1, 0), (1, 3), (5, 1), (40, 2)])
def test_transposed_vandermonde_solves_and_checks(terms, surplus):
    rng = random.Random(terms)
    nodes = rng.sample(range(2, P1), terms)
    coeffs = [rng.randrange(P1) for _ in range(terms)]
    values = [sum(c * pow(r, k, P1) for r, c in zip(nodes, coeffs)) % P1
              for k in range(1, terms + surplus + 1)]
    assert pl.transposed_vandermonde(nodes, values, P1) == coeffs
    if surplus:
        values[-1] = (values[-1] + 1) % P1
        with pytest.raises(pl.Unlucky, match="do not explain"):
            pl.transposed_vandermonde(nodes, values, P1)


def test_transposed_vandermonde_needs_a_value_per_unknown():
    with pytest.raises(ValueError, match="2 values for 3 unknowns"):
        pl.transposed_vandermonde([2, 3, 4], [1, 1], P1)


@pytest.mark.parametrize("num, den", [
    ([0], [1]),                      # zero
    ([5], [1]),                      # constant
    ([1, 2, 3], [1]),                # polynomial
    ([7], [1, 4]),                   # 7 / (1 + 4t)
    ([1, 0, 0, 0, 0, 9], [1, 1]),    # unbalanced degrees: Thiele would need 11 points
    ([3, 1], [1, 0, 0, 2, 5]),
])
def test_rational_through_recovers_the_function_with_one_point_to_spare(num, den):
    from flint import nmod_poly

    rng = random.Random(len(num) + len(den))
    n, q = nmod_poly(num, P1), nmod_poly(den, P1)
    dn = max(n.degree(), 0)
    ts = rng.sample(range(2, 10**9), dn + q.degree() + 2)
    ys = [int(n(t)) * pow(int(q(t)), -1, P1) % P1 for t in ts]
    got_n, got_q = sp.rational_through(ts, ys, P1, dn, q.degree())
    assert (got_n.coeffs(), got_q.coeffs()) == (n.coeffs(), q.coeffs())


@pytest.mark.parametrize("case, message", [
    ("pole at zero", "fit no function"),         # 1/t: the shift is a pole
    ("wrong point", "does not fit"),             # the surplus point disagrees
])
def test_rational_through_refuses_what_does_not_fit(case, message):
    ts = [3, 5, 8, 13]
    if case == "pole at zero":
        ys = [pow(t, -1, P1) for t in ts]
    else:
        ys = [(1 + t) * pow(2 + t, -1, P1) % P1 for t in ts]
        ys[-1] += 1
    with pytest.raises(pl.Unlucky, match=message):
        sp.rational_through(ts, ys, P1, 1, 1)


# ---------------------------------------------------------------------------
# polynomials


POLYNOMIALS = {
    "sparse, high degree": [SPARSE_NUM],
    "dense": [dense(4, 4, random.Random(4))],
    "zero among others": [{}, SPARSE_NUM, {(0, 0, 0, 0): 11}],
    "d alone": [{(3, 0, 0, 0): 1, (1, 0, 0, 0): -4, (0, 0, 0, 0): 6}],
    "product of factors": [expand([GRAM, ONE_PLUS_Z1, D(4), D(4), Z3], 4)],
}


@pytest.mark.parametrize("name", list(POLYNOMIALS))
@pytest.mark.parametrize("prime", [P1, P2])
def test_zippel_finds_every_polynomial(name, prime):
    polys = POLYNOMIALS[name]
    box = black_box([(poly, ONE) for poly in polys], prime)
    got, cost = pl.zippel(box, len(polys), degrees_of(polys, 4), prime, random.Random(1))
    assert got == [{e: c % prime for e, c in poly.items() if c % prime} for poly in polys]
    assert cost.points > 0


def test_zippel_points_grow_with_the_terms_not_the_monomials():
    # five terms of degree up to 11 in four variables: 1,365 monomials below the degrees
    degrees = degrees_of([SPARSE_NUM], 4)
    monomials = sum(1 for e in product(*(range(b + 1) for b in degrees)) if sum(e) <= 11)
    _, cost = pl.zippel(black_box([(SPARSE_NUM, ONE)], P1), 1, degrees, P1, random.Random(2))
    assert cost.points < monomials / 4


def test_zippel_follows_the_given_order():
    box = black_box([(SPARSE_NUM, ONE)], P1)
    got, _ = pl.zippel(box, 1, degrees_of([SPARSE_NUM], 4), P1, random.Random(3),
                       order=[3, 0, 2, 1])
    assert got == [{e: c % P1 for e, c in SPARSE_NUM.items()}]


def test_zippel_anchor_at_a_root_of_a_coefficient_is_unlucky():
    # (z1 - a) d^2 + d with a the anchor Zippel draws for z1: stage 1 sees only d
    rng = random.Random(5)
    draws = random.Random(5)
    anchors = [draws.randrange(2, P1) for _ in range(2)]
    poly = {(2, 1): 1, (2, 0): -anchors[1], (1, 0): 1}
    with pytest.raises(pl.Unlucky):
        pl.zippel(black_box([(poly, {(0, 0): 1})], P1), 1, [2, 1], P1, rng)


def test_zippel_rejects_a_short_answer():
    with pytest.raises(ValueError, match="returned 0 rows for 3 points"):
        pl.zippel(lambda points, stage: [], 1, [2], P1, random.Random(1))


def random_sparse(rng, nvars, terms, total, prime):
    """A polynomial of up to `terms` random terms of total degree up to
    `total`, more of them of high degree (as numerators have)."""
    out = {}
    for _ in range(terms):
        e = [0] * nvars
        for _ in range(total - rng.randrange(total + 1) // 3):
            e[rng.randrange(nvars)] += 1
        out[tuple(e)] = rng.randrange(1, prime)
    return out


def exact_limits(poly, nvars):
    """The Limits a probe would find: total degree, degree in the first
    variable and in the others together, degree in each variable."""
    def top(weights):
        return (weights, max(sum(w * e for w, e in zip(weights, m)) for m in poly))

    unit = [tuple(int(j == i) for j in range(nvars)) for i in range(nvars)]
    return [top((1,) * nvars), top((1,) + (0,) * (nvars - 1)),
            top((0,) + (1,) * (nvars - 1))] + [top(w) for w in unit]


@pytest.mark.parametrize("seed, nvars, count, total", [
    (1, 3, 4, 8), (2, 4, 6, 10), (3, 5, 5, 9), (4, 5, 8, 12), (5, 2, 3, 15),
])
def test_zippel_within_degree_limits_finds_the_same_polynomials_with_fewer_points(
        seed, nvars, count, total):
    rng = random.Random(seed)
    polys = [random_sparse(rng, nvars, rng.randrange(1, 120), rng.randrange(total // 2, total),
                           P1) for _ in range(count)]
    polys.append({})     # a zero polynomial among them
    box = black_box([(poly, {(0,) * nvars: 1}) for poly in polys], P1)
    degrees = degrees_of(polys, nvars)
    full, full_cost = pl.zippel(box, len(polys), degrees, P1, random.Random(seed))
    limited, cost = pl.zippel(box, len(polys), degrees, P1, random.Random(seed),
                              limits=[exact_limits(p, nvars) if p else [] for p in polys])
    assert limited == full == polys
    # the first stage is dense in both; every later one takes no more points
    for stage, points in full_cost.stages.items():
        assert cost.stages.get(stage, 0) <= points, stage
    if nvars > 2:
        assert cost.points < full_cost.points


# polynomials in (d, z1, z2) and limits that miss one of their terms
LATE = {
    # z2**3 * d: the total degree is 4, the limits say 3
    "total degree": ({(1, 0, 3): 5, (0, 1, 1): 3, (2, 0, 0): 1, (0, 0, 0): 7},
                     [((1, 1, 1), 3)]),
    # the d**4 term beyond the limit in d: seen in the first stage
    "degree in d": ({(4, 0, 0): 2, (1, 1, 1): 3, (0, 2, 1): 1}, [((1, 0, 0), 3)]),
    # z1 * z2**2 where the limit of the invariants is 2, its other terms within it
    "degree in the invariants": ({(0, 1, 2): 1, (3, 1, 0): 4, (1, 0, 1): 2, (0, 0, 0): 1},
                                 [((0, 1, 1), 2)]),
}


@pytest.mark.parametrize("name", list(LATE))
def test_zippel_limits_that_miss_a_term_are_unlucky(name):
    poly, limits = LATE[name]
    box = black_box([(poly, {(0, 0, 0): 1})], P1)
    for seed in range(3):
        with pytest.raises(pl.Unlucky):
            pl.zippel(box, 1, degrees_of([poly], 3), P1, random.Random(seed), limits=[limits])


def test_sparse_rational_falls_back_to_full_stages_when_the_limits_miss_a_term():
    # a probe that saw too low a degree in z3 (numerator z3**6): the
    # limited stages are unlucky, the full ones find the function
    functions = RATIONALS["several factors in the denominator"]
    (num, den), = functions
    shape = shape_of(num, den)
    partial = tuple(max(e[i] for e in num) for i in range(4))
    den_partial = tuple(max(e[i] for e in den) for i in range(4))
    shape.num_partial, shape.den_partial = partial[:3] + (partial[3] - 1,), den_partial
    notes = []
    got, cost = sp.sparse_rational(black_box(functions, P1), [shape], degrees_of([num], 4),
                                   degrees_of([den], 4), P1, random.Random(1), note=notes.append)
    assert (got[0].num, got[0].den) == normalised(num, den, P1)
    assert any("again without the degree limits" in n for n in notes), notes


def test_numerators_dense_in_d_take_fewer_points_with_d_added_last():
    # every monomial of the invariants with a polynomial of degree 5 in d, as
    # IBP numerators have: d last adds no width to the invariants' stages
    from ibpkit.reconstruct.methods.sparse_interpolation import numerator_order

    in_d = {(k, 0, 0, 0): k + 1 for k in range(6)}
    rest = {(0, 3, 1, 0): 2, (0, 0, 0, 4): -1, (0, 1, 1, 1): 5, (0, 2, 0, 0): 3}
    num = expand([in_d, rest], 4)
    functions = [(num, expand([D(4), Z1], 4)), (expand([in_d, Z2], 4), expand([Z1], 4))]
    nums = [n for n, _ in functions]
    dens = [d for _, d in functions]
    shapes = [shape_of(n, d) for n, d in functions]
    order = sorted(range(4), key=lambda i: -degrees_of(nums, 4)[i])
    assert order[0] == 0    # d has the highest degree: first by degree alone
    points = {}
    for name, num_order in (("by degree", order), ("d last", numerator_order(order))):
        got, cost = sp.sparse_rational(black_box(functions, P1), shapes, degrees_of(nums, 4),
                                       degrees_of(dens, 4), P1, random.Random(4), order,
                                       num_order=num_order)
        for (n, d), f in zip(functions, got):
            assert (f.num, f.den) == normalised(n, d, P1)
        points[name] = sum(v for k, v in cost.items() if k.startswith("numerators"))
    assert points["d last"] < points["by degree"]


# N = (d - 3)(d - 5) times a polynomial dense in d and sparse in the invariants, and a
# numerator with no factor in d alone beside it
IN_D = {(k, 0, 0, 0): k + 1 for k in range(4)}
SPARSE_REST = {(0, 3, 1, 0): 2, (0, 0, 0, 4): -1, (0, 1, 1, 1): 5, (0, 2, 0, 0): 3}
# twelve monomials of the invariants, each with a polynomial of degree 3 in d; no factor in
# d alone
WIDE_REST = {(0, a, b, c): a - 2 * b + c + 1 for a, b, c in product(range(3), repeat=3)
             if a + b + c in (2, 3) and a - 2 * b + c + 1}
DENSE_IN_D = {**expand([IN_D, WIDE_REST], 4), (0, 0, 1, 0): 7}
WITH_CONTENT = [(expand([D(3), D(5), DENSE_IN_D], 4), expand([D(4), Z1], 4)),
                (expand([MIXED, Z3], 4), expand([Z1], 4))]


def reconstruct_numerators(functions, order, seed=4):
    nums = [n for n, _ in functions]
    dens = [d for _, d in functions]
    shapes = [shape_of(n, d) for n, d in functions]
    notes = []
    got, cost = sp.sparse_rational(black_box(functions, P1), shapes, degrees_of(nums, 4),
                                   degrees_of(dens, 4), P1, random.Random(seed), order,
                                   note=notes.append)
    for (n, d), f in zip(functions, got):
        assert (f.num, f.den) == normalised(n, d, P1)
    return sum(v for k, v in cost.items() if k.startswith("numerators")), notes


def test_a_numerators_factor_in_d_is_divided_out_before_zippel(monkeypatch):
    order = [1, 2, 3, 0]
    points, notes = reconstruct_numerators(WITH_CONTENT, order)
    assert any("factors in d alone divided out of 1, of degrees up to 2" in n for n in notes)
    monkeypatch.setattr(sp, "numerator_contents", lambda *args: sp.Contents(P1))
    whole, _ = reconstruct_numerators(WITH_CONTENT, order)
    assert points < whole


@pytest.mark.parametrize("wrong", [[3, 1], [P1 - 4, 1]], ids=["no factor", "a factor of D"])
def test_a_wrong_factor_in_d_falls_back_to_the_whole_numerators(monkeypatch, wrong):
    # d + 3 divides no numerator; d - 4 divides the first one's denominator
    monkeypatch.setattr(sp, "numerator_contents", lambda *args: sp.Contents(P1, [wrong], {0: 0}))
    _, notes = reconstruct_numerators(WITH_CONTENT, [1, 2, 3, 0])
    assert any("again without the degree limits" in n for n in notes), notes


@pytest.mark.parametrize("count, terms", [(1, 1), (5, 7), (64, 100), (300, 40), (17, 600)])
def test_power_sums_direct_and_through_series_agree(count, terms):
    rng = random.Random(count * terms)
    nodes = [rng.randrange(1, P1) for _ in range(terms)]
    weights = [rng.randrange(P1) for _ in range(terms)]
    expected = [sum(w * pow(r, k, P1) for r, w in zip(nodes, weights)) % P1
                for k in range(1, count + 1)]
    assert pl.power_sums(nodes, weights, count, P1) == expected
    assert pl.power_sums([], [], count, P1) == [0] * count


# ---------------------------------------------------------------------------
# rational functions


RATIONALS = {
    "several factors in the denominator": [
        (SPARSE_NUM, expand([D(4), D(4), D(6), Z1, ONE_PLUS_Z1, GRAM], 4))],
    "zero, d alone and a polynomial beside them": [
        ({}, ONE),
        ({(2, 0, 0, 0): 1, (0, 0, 0, 0): -3}, expand([D(4), D(5)], 4)),
        (SPARSE_NUM, ONE)],
    "dense": [(dense(3, 4, random.Random(7)), expand([ONE_PLUS_Z1, Z2, D(3)], 4))],
    "a factor mixing d and the invariants": [
        (SPARSE_NUM, expand([MIXED, D(4)], 4)),
        ({(0, 1, 0, 0): 1}, expand([D(4), Z2], 4))],
    "shared denominators": [
        (SPARSE_NUM, expand([Z1, Z2, D(4)], 4)),
        ({(0, 0, 0, 1): 2, (1, 0, 0, 0): 1}, expand([Z1, Z2, D(4)], 4)),
        ({(0, 0, 0, 0): 1}, expand([GRAM, Z3], 4))],
}


def reconstruct_modulo(functions, prime, seed=1, corrupt=None, split=True):
    nums = [n for n, _ in functions]
    dens = [d for n, d in functions if n]
    shapes = [shape_of(n, d, split) for n, d in functions]
    box = black_box(functions, prime, corrupt=corrupt)
    return sp.sparse_rational(box, shapes, degrees_of(nums, 4), degrees_of(dens, 4), prime,
                              random.Random(seed))


@pytest.mark.parametrize("name", list(RATIONALS))
@pytest.mark.parametrize("split", [True, False])
def test_sparse_rational_finds_every_function(name, split):
    functions = RATIONALS[name]
    got, cost = reconstruct_modulo(functions, P1, split=split)
    for (num, den), f in zip(functions, got):
        if not num:
            assert f is None
            continue
        assert (f.num, f.den) == normalised(num, den, P1)
        assert f.den[f.anchor] == 1
    assert all(n > 0 for n in cost.values())


def test_sparse_rational_points_grow_with_the_terms():
    # the dense ansatz in these degree bounds has 846 unknowns
    functions = RATIONALS["several factors in the denominator"]
    _, cost = reconstruct_modulo(functions, P1)
    num, den = functions[0]
    dense_unknowns = sum(
        sum(1 for e in product(*(range(b + 1) for b in degrees_of([poly], 4)))
            if sum(e) <= max(sum(m) for m in poly))
        for poly in (num, den))
    assert sum(cost.values()) < dense_unknowns


def test_denominators_split_in_d_take_shorter_lines():
    functions = RATIONALS["several factors in the denominator"]
    _, split = reconstruct_modulo(functions, P1, split=True)
    _, whole = reconstruct_modulo(functions, P1, split=False)
    assert "denominators, d alone" in split and "denominators, d alone" not in whole
    assert sum(split.values()) < sum(whole.values()) / 2


@pytest.mark.parametrize("split", [True, False])
def test_denominator_groups_within_their_degree_take_fewer_points(monkeypatch, split):
    # a group's degree along a line is its total degree, a limit for Zippel
    functions = RATIONALS["several factors in the denominator"]
    got, cost = reconstruct_modulo(functions, P1, split=split)
    full = sp.zippel
    monkeypatch.setattr(sp, "zippel", lambda *args: full(*args[:8]))    # no limits
    again, whole = reconstruct_modulo(functions, P1, split=split)
    assert [(f.num, f.den) for f in got] == [(f.num, f.den) for f in again]

    def lines(stages):
        return sum(n for stage, n in stages.items()
                   if stage.startswith("denominators, ") and "variable" in stage)

    assert 0 < lines(cost) < lines(whole)


def test_a_factor_mixing_d_and_the_invariants_takes_whole_lines():
    _, cost = reconstruct_modulo(RATIONALS["a factor mixing d and the invariants"], P1)
    assert any(s.startswith("denominators, variable") for s in cost)
    assert any(s.startswith("denominators, invariants") for s in cost)


@pytest.mark.parametrize("name", list(RATIONALS))
@pytest.mark.parametrize("guess", [True, False])
def test_a_further_prime_takes_the_terms_found(name, guess):
    functions = RATIONALS[name]
    first, _ = reconstruct_modulo(functions, P1)
    shapes = [shape_of(n, d) for n, d in functions]
    dens = None
    if guess:
        # the denominators as the earlier primes read them: right
        dens = [normalised(num, den, P2)[1] if num else None for num, den in functions]
    got, cost = sp.known_rational(black_box(functions, P2), shapes, first, P2,
                                  random.Random(2), dens)
    for (num, den), f in zip(functions, got):
        if num:
            assert (f.num, f.den) == normalised(num, den, P2)
        else:
            assert f is None
    widest = max(len(f.num) for f in first if f is not None)
    assert cost["numerators"] == widest + 1
    assert ("denominators" in cost) != guess


def test_a_wrong_guess_of_the_denominators_is_read_again_from_lines():
    functions = RATIONALS["several factors in the denominator"]
    first, _ = reconstruct_modulo(functions, P1)
    wrong = [{e: (c + 1) % P2 for e, c in first[0].den.items()}]
    got, cost = sp.known_rational(black_box(functions, P2), [shape_of(*functions[0])], first,
                                  P2, random.Random(3), wrong)
    assert (got[0].num, got[0].den) == normalised(*functions[0], P2)
    assert cost["denominators"] > 0


def test_a_prime_that_divides_the_normalising_coefficient_is_unlucky():
    # D = P2 + z1: its first monomial, the constant, vanishes modulo P2
    functions = [({(0, 0, 1, 0): 1}, {(0, 0, 0, 0): P2, (0, 1, 0, 0): 1})]
    first, _ = reconstruct_modulo(functions, P1)
    assert first[0].anchor == (0, 0, 0, 0)
    with pytest.raises(pl.Unlucky, match="divides the coefficient"):
        sp.known_rational(black_box(functions, P2), [shape_of(*functions[0])], first, P2,
                          random.Random(4))


@pytest.mark.parametrize("where", [0, 1, 17, 60, 150])
def test_an_unlucky_point_never_gives_a_wrong_function(where):
    # the value at one point is wrong, as at a point where the system degenerates
    functions = RATIONALS["shared denominators"]
    try:
        got, _ = reconstruct_modulo(functions, P1, corrupt=lambda k: k == where)
    except pl.Unlucky:
        return
    for (num, den), f in zip(functions, got):
        assert (f.num, f.den) == normalised(num, den, P1)


def test_a_low_degree_function_shortens_the_lines_of_the_denominators_it_shares():
    # the same denominator once alone, once beside a function of low degree
    # that carries it: later lines need only the witness's few points
    den = expand([Z1, Z2, GRAM, D(4)], 4)
    pair = [(SPARSE_NUM, den), ({(0, 0, 0, 1): 2, (1, 0, 0, 0): 1}, den)]
    got, cost = reconstruct_modulo(pair, P1)
    _, cost_alone = reconstruct_modulo([(SPARSE_NUM, den)], P1)
    for (num, d), f in zip(pair, got):
        assert (f.num, f.den) == normalised(num, d, P1)
    lines = lambda c: sum(v for k, v in c.items() if k.startswith("denominators, invariants"))
    assert lines(cost) < lines(cost_alone) / 2


# ---------------------------------------------------------------------------
# denominators from candidate factors (ibpkit.reconstruct.factor_guess)


THREE_D_14 = {(1, 0, 0, 0): 3, (0, 0, 0, 0): -14}                          # 3d - 14
CANDIDATES = [Z1, Z2, Z3, ONE_PLUS_Z1, GRAM]


def guess_modulo(functions, candidates, seed=1, corrupt=None):
    from ibpkit.reconstruct import factor_guess

    nums = [n for n, _ in functions]
    dens = [d for n, d in functions if n]
    box = black_box(functions, P1, corrupt=corrupt)
    return factor_guess.candidate_rational(
        box, [shape_of(n, d) for n, d in functions], degrees_of(nums, 4), degrees_of(dens, 4),
        P1, random.Random(seed), candidates)


def assert_found(functions, got):
    for (num, den), f in zip(functions, got):
        if not num:
            assert f is None
        else:
            assert (f.num, f.den) == normalised(num, den, P1)


def line_points(num, den):
    shape = shape_of(num, den)
    return shape.num_total + shape.den_total + 2


LINE_STAGES = ("denominators, variable", "denominators, invariants", "denominators, d alone")


@pytest.mark.parametrize("functions, explained", [
    # powers of d-factors (one with a fractional root), invariants and a Gram-like quadric
    ([(SPARSE_NUM, expand([D(4), D(4), THREE_D_14, Z1, ONE_PLUS_Z1, GRAM, GRAM], 4))], True),
    # zero, a function of d alone, a polynomial, shared denominators
    ([({}, ONE), ({(2, 0, 0, 0): 1, (0, 0, 0, 0): -3}, expand([D(4), D(5)], 4)),
      (SPARSE_NUM, ONE), ({(0, 0, 0, 1): 2, (1, 0, 0, 0): 1}, expand([Z1, Z2, D(4)], 4))],
     True),
    # a factor mixing d and the invariants is no candidate: the lines find it
    ([(SPARSE_NUM, expand([MIXED, D(4)], 4)), ({(0, 1, 0, 0): 1}, expand([D(4), Z2], 4))],
     False),
])
def test_candidates_explain_denominators_from_one_line(functions, explained):
    got, cost = guess_modulo(functions, CANDIDATES)
    assert_found(functions, got)
    lines = sum(n for s, n in cost.items() if s.startswith(LINE_STAGES))
    assert (lines == 0) == explained
    assert cost["denominators, candidates"] == max(
        line_points(n, d) for n, d in functions if n and len(d) > 1)


def test_a_factor_missing_from_the_candidates_falls_back_to_the_lines():
    # GRAM is not offered: the second function is explained, the first is not
    functions = [(SPARSE_NUM, expand([GRAM, D(4)], 4)), ({(0, 1, 0, 0): 1}, expand([D(6), Z2], 4))]
    calls = []
    box = black_box(functions, P1, calls=calls)
    from ibpkit.reconstruct import factor_guess

    wanted = [0, 1]
    shapes = [shape_of(n, d) for n, d in functions]
    got = factor_guess.explained_denominators(box, shapes, wanted, [Z1, Z2], 4, P1,
                                              random.Random(2))
    assert list(got) == [1]
    found, cost = guess_modulo(functions, [Z1, Z2])
    assert_found(functions, found)
    assert any(s.startswith(LINE_STAGES) for s in cost)


@pytest.mark.parametrize("split", [True, False])
def test_the_lines_divide_out_the_candidates_and_find_only_the_rest(split):
    # GRAM is no candidate; the lines reconstruct it alone, not the whole
    # denominators, which takes far fewer points than without candidates
    from ibpkit.reconstruct import factor_guess

    functions = [(SPARSE_NUM, expand([GRAM, D(4), Z1, Z1, Z2, ONE_PLUS_Z1], 4)),
                 ({(0, 1, 0, 0): 1}, expand([D(6), Z2, GRAM], 4))]
    nums, dens = [n for n, _ in functions], [d for _, d in functions]
    points = {}
    for offered in ([], [Z1, Z2, ONE_PLUS_Z1]):
        got, cost = factor_guess.candidate_rational(
            black_box(functions, P1), [shape_of(n, d, split) for n, d in functions],
            degrees_of(nums, 4), degrees_of(dens, 4), P1, random.Random(1), offered)
        assert_found(functions, got)
        points[len(offered)] = sum(n for s, n in cost.items() if s.startswith(LINE_STAGES))
    assert points[3] < points[0] / 2


@pytest.mark.parametrize("where", ["first line", "second line"])
def test_an_unlucky_line_leaves_the_denominator_to_the_lines(where):
    # a wrong value on either line (a special point there): the guess is
    # not taken, and the denominator comes out right all the same
    functions = [(SPARSE_NUM, expand([D(4), Z1, GRAM], 4))]
    first = line_points(*functions[0])
    bad = 3 if where == "first line" else first + 1
    got, cost = guess_modulo(functions, CANDIDATES, corrupt=lambda k: k == bad)
    assert_found(functions, got)
    assert any(s.startswith(LINE_STAGES) for s in cost)
