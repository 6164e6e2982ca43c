"""The Laporta generator (ibpkit.families, rules, points, systems, cache): identities, numbering, masters, CLI."""

import os
import random
import subprocess
import sys
from math import factorial

import numpy as np
import pytest
import sympy

import ibp_solver_num
from ibpkit import cache
from ibpkit import families
from ibpkit import rules
from ibpkit import systems
from support import P
REDUCE = ["-m", "ibpkit", "reduce"]


def inv(x):
    return pow(x % P, P - 2, P)


def rising(z, n):
    """Gamma(z + n) / Gamma(z) mod P for an integer n."""
    out = 1
    if n >= 0:
        for k in range(n):
            out = out * (z + k) % P
        return out
    for k in range(1, -n + 1):
        out = out * inv(z - k) % P
    return out


def solved_values(system, rows, base):
    """{index: c} with I(index) = c * I(base) for every row that expresses
    its pivot through `base` alone."""
    out = {}
    for pivot, row in rows:
        rest = {k: v for k, v in row.items() if k != pivot}
        if set(rest) == {base}:
            out[pivot] = -rest[base] * inv(row[pivot]) % P
    return out


# ---------------------------------------------------------------------------
# closed forms: every identity holds, and the reduction gives the known values


def tadpole_ratio(a, d, msq):
    """T(a) / T(1) for T(a) = int d^dk (k^2 - msq)^-a, from
    T(a) ~ (-1)^a Gamma(a - d/2) / Gamma(a) * msq^(d/2 - a)."""
    sign = 1 if (a - 1) % 2 == 0 else P - 1
    half = d * inv(2) % P
    return sign * rising(1 - half, a - 1) * inv(factorial(a - 1)) * inv(pow(msq, a - 1, P)) % P


def bubble_ratio(a1, a2, d, s):
    """I(a1, a2) / I(1, 1) for the massless bubble 1/((k^2)^a1 ((k+p)^2)^a2),
    p^2 = s, from the Gamma-function formula (zero unless a1, a2 > 0)."""
    if a1 <= 0 or a2 <= 0:
        return 0
    half = d * inv(2) % P
    n = a1 + a2 - 2
    value = rising(2 - half, n) * rising(half - 1, 1 - a1) * rising(half - 1, 1 - a2)
    value = value * rising(d - a1 - a2, n) * inv(factorial(a1 - 1) * factorial(a2 - 1))
    return value * pow(inv(s), n, P) % P


CLOSED_FORMS = [
    ("tadpole", lambda a, pt: tadpole_ratio(a[0], pt["d"], pt["msq"])),
    ("bubble0", lambda a, pt: bubble_ratio(a[0], a[1], pt["d"], pt["s"])),
]


@pytest.mark.parametrize("name,value", CLOSED_FORMS)
@pytest.mark.parametrize("point", [1, 2])
def test_every_identity_holds_for_closed_form_values(name, value, point):
    system = systems.build_system(families.get_family(name), 4, 3, point)
    assert system.n_equations > 0
    values = [value(system.exponents(i), system.point) for i in range(system.n_integrals)]
    for eq in system.equations():
        assert sum(c * values[i] for i, c in eq.items()) % P == 0


@pytest.mark.parametrize("name,value", CLOSED_FORMS)
def test_reduction_reproduces_closed_form(name, value):
    eqs, system = cache.generate(name, 4, 2, point=3)
    rows = ibp_solver_num.solve_ibps(eqs, False)
    base = system.index_of((1,) * system.family.n)
    assert system.masters(rows) == [base]
    got = solved_values(system, rows, base)
    corner = system.in_corner(*system.master_corner)
    checked = 0
    for i in np.flatnonzero(corner):
        if i != base:
            assert got[i] == value(system.exponents(i), system.point), system.label(i)
            checked += 1
    assert checked >= 4


# ---------------------------------------------------------------------------
# every identity is the integrand identity d/dk_i . (q F) = sum c I(...),
# checked pointwise at numerical momenta with forward-mode differentiation


class Dual:
    """a + b eps modulo P, eps^2 = 0."""

    def __init__(self, a, b=0):
        self.a, self.b = a % P, b % P

    def __add__(self, other):
        return Dual(self.a + other.a, self.b + other.b)

    def __sub__(self, other):
        return Dual(self.a - other.a, self.b - other.b)

    def __mul__(self, other):
        return Dual(self.a * other.a, self.a * other.b + self.b * other.a)

    def power(self, e):
        """self ** e for any integer e (self.a != 0)."""
        base = self if e >= 0 else Dual(inv(self.a), -self.b * inv(self.a) ** 2)
        out = Dual(1)
        for _ in range(abs(e)):
            out = out * base
        return out


def numeric_kinematics(family, point, rng):
    """Momenta as vectors mod P in dimension point['d'] with a metric that
    has the externals' Gram matrix on the first block: returns (dot, vectors
    of loop and external momenta, parsed denominators)."""
    names = family.loops + family.externals
    syms = {x: sympy.Symbol(x) for x in names + family.invariants}
    subs = {syms[k]: v for k, v in point.items() if k != "d"}

    def modval(expr):
        q = sympy.Rational(sympy.sympify(expr, locals=syms).subs(subs))
        return int(q.p) * inv(int(q.q)) % P

    E, dim = len(family.externals), point["d"]
    gram = [[modval(family.products.get((a, b), family.products.get((b, a))))
             for b in family.externals] for a in family.externals]

    def dot(u, v):
        total = Dual(0)
        for x in range(E):
            for y in range(E):
                total = total + u[x] * v[y] * Dual(gram[x][y])
        for x in range(E, dim):
            total = total + u[x] * v[x]
        return total

    vectors = {}
    for x in family.loops:
        vectors[x] = [Dual(rng.randrange(P)) for _ in range(dim)]
    for e, x in enumerate(family.externals):
        vectors[x] = [Dual(1 if c == e else 0) for c in range(dim)]
    dens = [(sympy.sympify(m, locals=syms), modval(mass)) for m, mass in family.propagators]
    dens += [(sympy.sympify(m, locals=syms), 0) for m in family.numerators]
    parsed = []
    for expr, mass in dens:
        coeffs = {x: int(sympy.Rational(expr.coeff(syms[x]))) for x in names}
        parsed.append((coeffs, mass))
    return dot, vectors, parsed


def denominators(dot, vectors, parsed, dim):
    out = []
    for coeffs, mass in parsed:
        mom = [Dual(0)] * dim
        for x, c in coeffs.items():
            if c:
                mom = [m + Dual(c) * v for m, v in zip(mom, vectors[x])]
        out.append(dot(mom, mom) - Dual(mass))
    return out


def integrand(dens, a):
    out = Dual(1)
    for D, e in zip(dens, a):
        out = out * D.power(-e)
    return out


@pytest.mark.parametrize("name,r,s,max_seeds", [
    ("tadpole", 3, 0, None),
    ("bubble0", 2, 2, None),
    ("bubble", 2, 2, None),
    ("box", 1, 2, None),
    ("dbox", 1, 1, 150),
])
def test_identities_hold_pointwise(name, r, s, max_seeds):
    family = families.get_family(name)
    rng = random.Random(name)
    dim = len(family.externals) + 3
    point = {k: rng.randrange(2, P) for k in family.invariants}
    point["d"] = dim
    system = systems.build_system(family, r, s, point, drop_zero_sectors=False)
    dot, vectors, parsed = numeric_kinematics(family, point, rng)
    plain = [D.a for D in denominators(dot, vectors, parsed, dim)]
    assert all(plain), "unlucky numerical point"

    def value(a):
        out = 1
        for D, e in zip(plain, a):
            out = out * pow(D, -int(e), P) % P
        return out

    by_origin = {(int(sd), int(kd)): e for e, (sd, kd) in
                 enumerate(zip(system.eq_seed, system.eq_kind))}
    labels = [label for label, _ in family.rules().identities]
    L, nb = len(family.loops), len(family.loops) + len(family.externals)
    assert sorted(labels) == [(i, q) for i in range(L) for q in range(nb)]
    basis = family.loops + family.externals
    seeds = range(len(system.seeds))
    if max_seeds is not None:
        seeds = rng.sample(seeds, max_seeds)
    for sd in seeds:
        a = system.seeds[sd]
        for kind, (i, q) in enumerate(labels):
            # differentiate in the direction q inside k_i only
            moved = dict(vectors)
            moved[family.loops[i]] = [v + Dual(0, w.a) for v, w in
                                      zip(vectors[family.loops[i]], vectors[basis[q]])]
            F = integrand(denominators(dot, moved, parsed, dim), a)
            lhs = (F.b + (dim * F.a if q == i else 0)) % P
            e = by_origin.get((sd, kind))
            rhs = 0
            if e is not None:
                lo, hi = system.ptr[e], system.ptr[e + 1]
                rhs = sum(int(c) * value(system.integrals[k])
                          for k, c in zip(system.idx[lo:hi], system.val[lo:hi])) % P
            assert lhs == rhs, (system.label, a, i, q)


# ---------------------------------------------------------------------------
# masters


def labels(system, indices):
    return sorted(system.label(i) for i in indices)


DBOX_11 = ["I(1,1,1,1,1,1,1,0,0)", "I(0,1,0,1,1,1,1,0,0)", "I(0,1,1,0,1,1,1,0,0)",
           "I(1,1,0,1,1,0,1,0,0)", "I(1,1,1,0,1,0,1,0,0)", "I(0,1,0,1,0,1,1,0,0)",
           "I(1,0,1,0,1,0,1,0,0)", "I(1,0,1,1,0,1,0,0,0)", "I(0,0,1,0,0,1,1,0,0)",
           "I(0,1,0,0,1,0,1,0,0)", "I(1,0,0,1,0,0,1,0,0)"]
# the left-right mirror images that the symmetry identifies with others
DBOX_MIRRORED = ["I(0,1,0,1,1,1,1,0,0)", "I(0,1,1,0,1,1,1,0,0)", "I(0,1,0,1,0,1,1,0,0)",
                 "I(0,0,1,0,0,1,1,0,0)"]
DBOX_NUMERATOR = "I(1,1,1,1,1,1,1,-1,0)"


@pytest.mark.parametrize("name,r,s,symmetries,expected", [
    ("box", 1, 2, False, ["I(0,1,0,1)", "I(1,0,1,0)", "I(1,1,1,1)"]),
    ("box", 2, 3, True, ["I(0,1,0,1)", "I(1,0,1,0)", "I(1,1,1,1)"]),
    ("bubble", 2, 2, False, ["I(0,1)", "I(1,0)", "I(1,1)"]),
    ("bubble", 2, 2, True, ["I(1,0)", "I(1,1)"]),
    ("dbox", 0, 2, False, sorted(DBOX_11 + [DBOX_NUMERATOR])),
    ("dbox", 0, 2, True, sorted(set(DBOX_11) - set(DBOX_MIRRORED) | {DBOX_NUMERATOR})),
    ("dbox", 0, 3, False, sorted(DBOX_11 + [DBOX_NUMERATOR])),
    ("dbox", 1, 2, True, sorted(set(DBOX_11) - set(DBOX_MIRRORED) | {DBOX_NUMERATOR})),
])
def test_masters(name, r, s, symmetries, expected):
    eqs, system = cache.generate(name, r, s, point=5, symmetries=symmetries)
    rows = ibp_solver_num.solve_ibps(eqs, False)
    assert labels(system, system.masters(rows)) == expected


def test_double_box_numerator_master_needs_two_numerator_levels():
    # with numerator power 1 the double box with one numerator lies on the
    # seeds' top level, outside the corner the seeds reduce
    eqs, system = cache.generate("dbox", 0, 1, point=5)
    rows = ibp_solver_num.solve_ibps(eqs, False)
    assert labels(system, system.masters(rows)) == sorted(DBOX_11)
    assert DBOX_NUMERATOR in labels(system, system.unreduced(rows))


# ---------------------------------------------------------------------------
# structure of the generated system


@pytest.mark.parametrize("name,zero_free", [
    # massless box: bubbles with an on-shell leg and tadpoles vanish
    ("box", {"1111", "1110", "1101", "1011", "0111", "1010", "0101"}),
    # equal-mass bubble: the massive tadpoles survive
    ("bubble", {"11", "10", "01"}),
    ("bubble0", {"11"}),
])
def test_zero_sectors(name, zero_free):
    family = families.get_family(name)
    zero = rules.zero_sectors(family)
    alive = {"".join("1" if m >> j & 1 else "0" for j in range(family.nprop))
             for m in range(1 << family.nprop) if not zero[m]}
    assert alive == zero_free


def test_symmetry_permutations():
    # double box left-right: D1<->D6, D2<->D5, D3<->D4, D7 fixed, ISPs swapped
    assert families.get_family("dbox").rules().permutations == [(5, 4, 3, 2, 1, 0, 6, 8, 7)]
    assert families.get_family("box").rules().permutations == [(2, 1, 0, 3)]


@pytest.mark.parametrize("name,symmetries", [("box", False), ("dbox", True), ("bubble", True)])
def test_system_is_well_formed_and_numbered_by_complexity(name, symmetries):
    system = systems.build_system(families.get_family(name), 1, 2, 7, symmetries)
    ptr, idx, val = system.ptr, system.idx, system.val
    assert idx.dtype == np.int32 and idx.min() == 0 and idx.max() == system.n_integrals - 1
    assert len(np.unique(idx)) == system.n_integrals        # every index occurs
    assert ((val > 0) & (val < P)).all()
    assert (np.diff(ptr) > 0).all()                           # no empty equation
    for lo, hi in zip(ptr[:-1], ptr[1:]):
        assert len(set(idx[lo:hi].tolist())) == hi - lo       # integrals combined
    a = system.integrals.astype(int)
    npos = (a > 0).sum(1)
    power = np.where(a > 0, a, 0).sum(1)
    num = np.where(a < 0, -a, 0).sum(1)
    keys = list(zip(-npos, -power, -num))
    assert keys == sorted(keys)
    assert len({tuple(x) for x in a}) == len(a)
    eqs = system.equations()
    assert len(eqs) == system.n_equations
    assert eqs[0] == dict(zip(idx[ptr[0]:ptr[1]].tolist(), val[ptr[0]:ptr[1]].tolist()))


def test_same_point_same_system_other_point_other_coefficients():
    family = families.get_family("box")
    one, again = systems.build_system(family, 1, 1, 4), systems.build_system(family, 1, 1, 4)
    other = systems.build_system(family, 1, 1, 5)
    assert np.array_equal(one.val, again.val) and np.array_equal(one.idx, again.idx)
    assert np.array_equal(one.integrals, other.integrals)
    assert not np.array_equal(one.val, other.val)


def test_cache_round_trip(tmp_path, monkeypatch):
    monkeypatch.setenv("IBPKIT_CACHE", str(tmp_path))
    first = cache.load_system("box", 1, 2, 3, True, cache=True)
    assert len(list((tmp_path / "systems").glob("box_r1_s2_*.npz"))) == 1
    second = cache.load_system("box", 1, 2, 3, True, cache=True)
    for name in ("integrals", "ptr", "idx", "val", "seeds", "eq_seed", "eq_kind"):
        assert np.array_equal(getattr(first, name), getattr(second, name)), name
    assert second.point == first.point


# ---------------------------------------------------------------------------
# bad input


def bad_family(**changes):
    base = dict(name="x", loops=["k"], externals=["p"], products={("p", "p"): "s"},
                invariants=["s"], propagators=[("k", "0"), ("k + p", "0")])
    base.update(changes)
    return families.Family(**base)


@pytest.mark.parametrize("family,message", [
    (bad_family(propagators=[("k", "0")]), "denominators given"),
    (bad_family(propagators=[("k", "0"), ("2*k", "0")]), "not a basis"),
    (bad_family(propagators=[("k", "0"), ("k*p", "0")]), "not a rational linear combination"),
    (bad_family(products={}), "missing scalar product"),
    (bad_family(propagators=[("k", "m"), ("k + p", "0")]), "not made of invariants"),
    (bad_family(symmetries=[{"k": "k + p", "p": "p"}]), "outside the family"),
    (bad_family(symmetries=[{"k": "-k - p", "p": "2*p"}]), "changes the scalar product"),
    (bad_family(loops=["d"]), "bad momentum"),
])
def test_bad_family_is_refused(family, message):
    with pytest.raises(ValueError, match=message):
        family.rules()


@pytest.mark.parametrize("call,error", [
    (lambda: systems.build_system(families.get_family("box"), -1, 1), ValueError),
    (lambda: systems.build_system(families.get_family("box"), 1, 1.5), TypeError),
    (lambda: systems.build_system(families.get_family("box"), 1, 1, {"d": 5}), ValueError),
    (lambda: systems.build_system(families.get_family("box"), 1, 1, "seed"), TypeError),
    (lambda: families.get_family("triangle"), ValueError),
    (lambda: systems.build_system(families.get_family("bubble0"), 1, 1, {"d": 4, "s": 0.5}),
     TypeError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# the command line


def test_reduce_script_prints_the_box_masters():
    out = subprocess.run([sys.executable, *REDUCE, "box", "--r", "1", "--s", "2"],
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONUNBUFFERED="1")).stdout
    assert "equations: 356  integrals: 283" in out
    assert "rows: 240\n" in out
    tail = out[out.index("master integrals"):].splitlines()
    assert tail[0] == "master integrals (dots <= 1, numerator power <= 1): 3"
    assert [x.strip() for x in tail[1:4]] == ["I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)"]


def test_reduce_script_refuses_unknown_family():
    proc = subprocess.run([sys.executable, *REDUCE, "triangle"],
                          capture_output=True, text=True)
    assert proc.returncode != 0 and "invalid choice" in proc.stderr
