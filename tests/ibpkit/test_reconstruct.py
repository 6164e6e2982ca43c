"""Reduction coefficients as exact rational functions (ibpkit.reconstruct):
the number theory on its own, the formulas against closed forms derived here
from the integrals' Gamma-function and Feynman-parameter formulas, the check
that catches a wrong formula, the command line and the Dask cluster."""

import functools
import json
import random
from fractions import Fraction

import pytest
import sympy

from ibpkit.runs import make_run
from ibpkit.reconstruct import formulas
from ibpkit.cluster import cluster_dashboard
from ibpkit.reconstruct import rationals
from ibpkit.reconstruct import driver as rc
from ibpkit import reduction
from ibpkit import runs
from ibpkit.sampler import Sampler
from ibpkit.reconstruct import thiele
from ibpkit.cli import main
from support import SANITIZED, check_child

P1 = 2**63 - 25
P2 = 9223372036854775643          # the largest prime below P1
d, s, t, msq = sympy.symbols("d s t msq")
gamma = sympy.gamma


@functools.lru_cache(maxsize=None)
def reconstructed(family, r, s_, targets, symmetries=False):
    """The formulas of a serial reconstruction, shared by the tests that read them."""
    result = rc.reconstruct(make_run(family, r, s_, symmetries, targets), progress=False, seed=7)
    return result


def formula(result, target, master):
    return sympy.sympify(str(result.reductions[target][master]),
                         locals={"d": d, "s": s, "t": t, "msq": msq})


def same(a, b):
    return sympy.cancel(sympy.together(a - b)) == 0


# ---------------------------------------------------------------------------
# rational numbers from residues


def residue(value, modulus):
    return value.numerator * pow(value.denominator, -1, modulus) % modulus


@pytest.mark.parametrize("value, primes", [
    (Fraction(0), 1),
    (Fraction(1), 1),
    (Fraction(-1), 1),
    (Fraction(-3, 7), 1),
    (Fraction(22, 15), 1),
    (Fraction(-(2**30), 2**30 + 3), 1),
    (Fraction(-(2**40 + 7), 3**25), 2),          # numerator and denominator beyond sqrt(P1 / 2)
    (Fraction(10**15, 10**15 + 1), 2),
    (Fraction(-1, 2**33), 2),
])
def test_rational_reconstruction_over_one_and_two_primes(value, primes):
    one = rationals.rational_reconstruct(residue(value, P1), P1)
    both = rationals.rational_reconstruct(rationals.crt(residue(value, P1), P1, residue(value, P2), P2), P1 * P2)
    assert both == value
    if primes == 1:
        assert one == value
    else:
        assert one != value          # one prime is too small for it: no answer or another one


@pytest.mark.parametrize("values, right, primes", [
    ([Fraction(-3, 7), Fraction(22, 15), Fraction(0)], True, 1),
    # beyond one prime: read as another number (the check fails) or not at all
    ([Fraction(-3, 7), Fraction(-(2**40 + 7), 3**25)], True, 2),
    ([Fraction(10**15, 10**15 + 1), Fraction(1)], True, 2),
    ([Fraction(-1, 2**33)], True, 2),
    # formulas that fail every check: one more prime that changes nothing ends it
    ([Fraction(-3, 7)], False, 2),
])
def test_primes_are_added_until_the_formulas_pass_their_check(values, right, primes):
    vectors = {0: values, 2: values[::-1]}           # coefficient 1 is zero
    checks = []

    def residues(prime):
        return {k: [residue(x, prime) for x in v] for k, v in vectors.items()}

    def solve(prime, _rationals):
        return residues(prime)

    def checked(rationals):
        checks.append(rationals)
        if not right or rationals != [vectors[0], None, vectors[2]]:
            raise rc.CheckFailed("1 formula value(s) differ from a direct reduction")
        return "checked"

    used = [P1]
    if right:
        assert rc.settle_primes(random.Random(5), used, 3, residues(P1), solve, checked) == "checked"
        assert checks[-1] == [vectors[0], None, vectors[2]]
    else:
        with pytest.raises(rc.CheckFailed):
            rc.settle_primes(random.Random(5), used, 3, residues(P1), solve, checked)
    assert len(used) == primes


@pytest.mark.parametrize("r1, m1, r2, m2, expected", [
    (2, 3, 3, 5, 8),
    (0, 7, 0, 11, 0),
    (6, 7, 10, 11, 76),             # -1 modulo both
    (residue(Fraction(-12345678901234567890123), P1), P1,
     residue(Fraction(-12345678901234567890123), P2), P2, -12345678901234567890123 % (P1 * P2)),
])
def test_chinese_remaindering(r1, m1, r2, m2, expected):
    assert rationals.crt(r1, m1, r2, m2) == expected


@pytest.mark.parametrize("num, den, degrees", [
    ([0], [1], (-1, 0)),
    ([5], [1], (0, 0)),
    ([3, 0, 1], [-5, 1], (2, 1)),                  # (x^2 + 3) / (x - 5)
    ([1], [1, 0, 1], (0, 2)),                      # 1 / (x^2 + 1)
    ([-2, 1, 1], [-1, 1], (1, 0)),                 # (x - 1)(x + 2) / (x - 1): reduced
    ([1, 2, 3, 4, 5, 6], [7, 0, 0, 0, 1], (5, 4)),
])
def test_thiele_fraction_finds_the_reduced_degrees(num, den, degrees):
    import random

    rng = random.Random(3)
    fraction = thiele.Thiele(P1)
    taken = 0
    while not fraction.done:
        x = rng.randrange(P1)
        value = sum(c * pow(x, k, P1) for k, c in enumerate(num)) \
            * pow(sum(c * pow(x, k, P1) for k, c in enumerate(den)), -1, P1) % P1
        fraction.add(x, value)
        taken += 1
    assert fraction.degrees() == degrees
    # n nodes hold numerator and denominator degrees ceil((n-1)/2) and floor((n-1)/2)
    nodes = 1 + max(2 * degrees[0] - 1, 2 * degrees[1], 0)
    assert taken == nodes + thiele.AGREEMENTS


# ---------------------------------------------------------------------------
# closed forms, derived from the integrals' own formulas
#
# Propagators are 1/D with D = l^2 - m^2 (Minkowski).  With Feynman parameters,
#   int d^dk prod_j 1/(-(k+q_j)^2 + m_j^2)^(a_j)
#     = i pi^(d/2) Gamma(a - d/2) / prod_j Gamma(a_j)
#       * int dx delta(1 - sum x) prod_j x_j^(a_j - 1) U^(a - d) / F^(a - d/2),
# U = sum_j x_j, F = -sum_{i<j} x_i x_j (q_i - q_j)^2 + U sum_j x_j m_j^2, a = sum a_j,
# and each 1/D^(a_j) gives a sign (-1)^(a_j).  The factor i pi^(d/2) cancels in ratios.


def tadpole(a):
    """One propagator of mass msq: F = x msq, so
    I(a) = (-1)^a Gamma(a - d/2) / Gamma(a) msq^(d/2 - a)  (without msq^(d/2))."""
    return (-1) ** a * gamma(a - d / 2) / gamma(a) * msq ** (-a)


def bubble(a1, a2, x):
    """Two massless propagators, (q1 - q2)^2 = x: F = -x x1 x2, and the
    x-integral is Gamma(d/2 - a2) Gamma(d/2 - a1) / Gamma(d - a) (Dirichlet),
    so I = (-1)^a Gamma(a - d/2) Gamma(d/2 - a1) Gamma(d/2 - a2)
           / (Gamma(a1) Gamma(a2) Gamma(d - a)) (-x)^(d/2 - a)."""
    a = a1 + a2
    return ((-1) ** a * gamma(a - d / 2) * gamma(d / 2 - a1) * gamma(d / 2 - a2)
            / (gamma(a1) * gamma(a2) * gamma(d - a)) * (-x) ** (-a))


def triangle(a1, a2, a3, x):
    """Three massless propagators k, k+p, k+p+q with p^2 = q^2 = 0 and
    (p+q)^2 = x: F = -x x1 x3, and with x1^(a1-1) x2^(a2-1) x3^(a3-1) F^(d/2-a)
    the Dirichlet integral gives
    I = (-1)^a Gamma(a - d/2) Gamma(d/2 - a2 - a3) Gamma(d/2 - a1 - a2)
        / (Gamma(a1) Gamma(a3) Gamma(d - a)) (-x)^(d/2 - a)."""
    a = a1 + a2 + a3
    return ((-1) ** a * gamma(a - d / 2) * gamma(d / 2 - a2 - a3) * gamma(d / 2 - a1 - a2)
            / (gamma(a1) * gamma(a3) * gamma(d - a)) * (-x) ** (-a))


def ratio(integral, master):
    return sympy.factor(sympy.gammasimp(integral / master))


BOX_TARGETS = ("I(1,1,1,0);I(2,0,1,0);I(2,1,1,0);I(1,2,1,0);I(1,1,2,0);I(0,2,1,1);I(0,1,1,2);"
               "I(1,0,1,1);I(2,1,1,1);I(1,2,1,1);I(1,1,2,1);I(1,1,1,2)")
BOX_MASTERS = ("I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)")

# (family, r, s, targets, target, master, closed form of the coefficient)
CLOSED_FORMS = [
    ("tadpole", 2, 0, "I(2);I(3)", "I(2)", "I(1)", ratio(tadpole(2), tadpole(1))),
    ("tadpole", 2, 0, "I(2);I(3)", "I(3)", "I(1)", ratio(tadpole(3), tadpole(1))),
    ("bubble0", 1, 1, "I(1,2);I(2,1)", "I(1,2)", "I(1,1)", -(d - 3) / s),
    ("bubble0", 1, 1, "I(1,2);I(2,1)", "I(2,1)", "I(1,1)", ratio(bubble(2, 1, s), bubble(1, 1, s))),
    # the box: I(1,0,1,0) is the s-channel bubble, I(0,1,0,1) the t-channel one; the
    # triangles with propagators k, k+p1, k+p1+p2 (I(a1,a2,a3,0)) and k+p1, k+p1+p2,
    # k+p1+p2+p3 (I(0,a2,a3,a4)) have their off-shell leg in s and t
    ("box", 1, 1, BOX_TARGETS, "I(1,1,1,0)", "I(1,0,1,0)", -2 * (d - 3) / ((d - 4) * s)),
    ("box", 1, 1, BOX_TARGETS, "I(2,0,1,0)", "I(1,0,1,0)", ratio(bubble(2, 1, s), bubble(1, 1, s))),
] + [
    ("box", 1, 1, BOX_TARGETS, "I(%d,%d,%d,0)" % a, "I(1,0,1,0)",
     ratio(triangle(*a, s), bubble(1, 1, s)))
    for a in [(2, 1, 1), (1, 2, 1), (1, 1, 2)]
] + [
    ("box", 1, 1, BOX_TARGETS, "I(0,%d,%d,%d)" % a, "I(0,1,0,1)",
     ratio(triangle(*a, t), bubble(1, 1, t)))
    for a in [(2, 1, 1), (1, 1, 2)]
] + [
    # the triangle k, k+p1+p2, k+p1+p2+p3: its massless legs are p3 and p4 = -p1-p2-p3
    ("box", 1, 1, BOX_TARGETS, "I(1,0,1,1)", "I(1,0,1,0)", ratio(triangle(1, 1, 1, s), bubble(1, 1, s))),
]


@pytest.mark.parametrize("family, r, s_, targets, target, master, expected", CLOSED_FORMS,
                         ids=["%s:%s" % (c[4], c[5]) for c in CLOSED_FORMS])
def test_formula_matches_the_closed_form(family, r, s_, targets, target, master, expected):
    result = reconstructed(family, r, s_, targets)
    assert same(formula(result, target, master), expected), result.reductions[target]
    # the triangles and bubbles reduce onto their own bubble alone
    for other in result.masters:
        if other != master:
            assert formula(result, target, other) == 0


def rotated(label):
    """I(a1,a2,a3,a4) -> I(a4,a1,a2,a3): relabelling the legs p1 -> p2 -> p3 -> p4
    -> p1 turns the box I(a)(s, t) into I(rotated a)(t, s) (shift k -> k + p1)."""
    a = label[2:-1].split(",")
    return "I(%s)" % ",".join([a[3]] + a[:3])


def test_dotted_boxes_obey_the_rotation_the_system_does_not_know():
    # I(a)(t, s) = I(rot a)(s, t) for the integrals and the masters alike, so
    # c[rot a -> rot m](s, t) = c[a -> m](t, s).  The family's only symmetry is a
    # reflection that keeps s and t, and it is off here.
    result = reconstructed("box", 1, 1, BOX_TARGETS)
    swap = {s: t, t: s}
    pairs = 0
    for target in result.reductions:
        if rotated(target) not in result.reductions:
            continue
        for master in BOX_MASTERS:
            here = formula(result, target, master).subs(swap, simultaneous=True)
            assert same(formula(result, rotated(target), rotated(master)), here), (target, master)
            pairs += 1
    assert pairs == 6 * 3           # four dotted boxes and two dotted triangles


def box_mellin_barnes(a, dim, s_value, t_value):
    """The massless box I(a1,a2,a3,a4) at a Euclidean point (s, t < 0), in the
    normalisation of the formulas above, from its one-fold Mellin-Barnes form:
    F = A + B with A = -s x1 x3 and B = -t x2 x4, and
    (A + B)^(-l) = 1/(2 pi i Gamma(l)) int dz Gamma(-z) Gamma(l + z) A^z B^(-l - z)
    leaves a Dirichlet integral of powers over the simplex (U = 1 there), so
    I = (-1)^a / prod Gamma(a_j) / Gamma(d - a) * 1/(2 pi i) int dz Gamma(-z)
        Gamma(l + z) Gamma(a1 + z) Gamma(a3 + z) Gamma(a2 - l - z) Gamma(a4 - l - z)
        (-s)^z (-t)^(-l - z),  l = a - d/2,
    along a straight contour that separates the poles of the first, third and fourth
    Gamma functions from those of the others (the caller's dimension makes one exist)."""
    import mpmath

    a1, a2, a3, a4 = a
    total = sum(a)
    lam = total - mpmath.mpf(dim) / 2
    left = max(-lam, -a1, -a3)
    right = min(0, a2 - lam, a4 - lam)
    assert left < right, "no straight contour separates the poles"
    c = (left + right) / 2
    ms, mt = -mpmath.mpf(s_value), -mpmath.mpf(t_value)

    def integrand(y):
        z = mpmath.mpc(c, y)
        return (mpmath.gamma(-z) * mpmath.gamma(lam + z) * mpmath.gamma(a1 + z) * mpmath.gamma(a3 + z)
                * mpmath.gamma(a2 - lam - z) * mpmath.gamma(a4 - lam - z) * ms ** z * mt ** (-lam - z))

    line = mpmath.quad(integrand, [-mpmath.inf, -10, 0, 10, mpmath.inf]) / (2 * mpmath.pi)
    return (-1) ** total * line.real / (mpmath.fprod(mpmath.gamma(x) for x in a) * mpmath.gamma(dim - total))


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="mpmath numerics only: the box's reductions are "
                                      "sanitized in the other box tests")
def test_dotted_boxes_match_the_box_mellin_barnes_form():
    # At d = 7.3 a straight contour exists for the box and the boxes with one dot
    # (3 < d/2 < 4), and the bubbles have their Gamma-function form; the formulas'
    # relation must hold between those numbers.
    import mpmath

    mpmath.mp.dps = 30
    point = {d: sympy.Rational(73, 10), s: sympy.Rational(-13, 10), t: sympy.Rational(-7, 10)}
    dim, sv, tv = (mpmath.mpf(point[x].p) / point[x].q for x in (d, s, t))
    # bubble() leaves out (-x)^(d/2), which differs between the channels here
    value = {"I(1,1,1,1)": box_mellin_barnes((1, 1, 1, 1), dim, sv, tv),
             "I(1,0,1,0)": mpmath.mpf(sympy.N((bubble(1, 1, s) * (-s) ** (d / 2)).subs(point), 30)),
             "I(0,1,0,1)": mpmath.mpf(sympy.N((bubble(1, 1, t) * (-t) ** (d / 2)).subs(point), 30))}
    result = reconstructed("box", 1, 1, BOX_TARGETS)
    for target in ("I(2,1,1,1)", "I(1,2,1,1)", "I(1,1,2,1)", "I(1,1,1,2)"):
        exponents = tuple(int(x) for x in target[2:-1].split(","))
        direct = box_mellin_barnes(exponents, dim, sv, tv)
        reduced = sum(mpmath.mpf(sympy.N(formula(result, target, m).subs(point), 30)) * value[m]
                      for m in BOX_MASTERS)
        assert abs(reduced - direct) <= mpmath.mpf(10) ** -15 * abs(direct), (target, reduced, direct)


def test_formulas_keep_their_mass_dimension():
    # the coefficient of m in t has mass dimension sum(a_m) - sum(a_t) in the invariants
    result = reconstructed("box", 1, 1, BOX_TARGETS)
    lam = sympy.Symbol("lam", positive=True)
    for target, row in result.reductions.items():
        for master, expr in row.items():
            expr = sympy.sympify(str(expr), locals={"s": s, "t": t, "d": d})
            scaled = expr.subs({s: lam * s, t: lam * t}, simultaneous=True)
            power = formulas.weight(master) - formulas.weight(target)
            assert same(scaled, lam ** power * expr), (target, master)


# ---------------------------------------------------------------------------
# the check


@pytest.mark.parametrize("perturb", [
    lambda e: e + 1,
    lambda e: e * (1 + sympy.Rational(1, 10**40)),     # exact comparison, not to some digits
    lambda e: e.subs(d, d + 1),
], ids=["plus-one", "tiny-factor", "shifted-d"])
def test_a_wrong_formula_is_caught_by_the_check(monkeypatch, perturb):
    # the check evaluates the texts as written: a wrong text must fail it
    right = formulas.written
    table = {"d": d, "s": s, "t": t}
    monkeypatch.setattr(formulas, "written", lambda *args: formulas.formula_text(
        perturb(sympy.sympify(right(*args), locals=table))))
    with pytest.raises(rc.ReconstructionError, match="differ from a direct reduction"):
        rc.reconstruct(make_run("box", 1, 1, targets="I(1,1,1,0);I(2,1,1,0)"), progress=False, seed=1, checks=1)


@pytest.mark.parametrize("tampered", [False, True])
def test_the_learning_solve_is_a_check_point_at_its_own_prime(tampered):
    # learned at a prime of its own, as the command does: its whole solve is a
    # direct reduction at a point no formula was made from
    targets = "I(1,1,1,0);I(2,1,1,0)"
    learned = reduction.learn_run(runs.make_run("box", 1, 1, False, targets, 2**63 - 25),
                                  {"d": 12345, "s": 678, "t": 91011})
    if tampered:
        prime, values, record = learned.learning_point
        row = record["reductions"]["I(2,1,1,0)"]
        row[0] = (row[0] + 1) % prime
    if tampered:
        with pytest.raises(rc.ReconstructionError, match="differ from a direct reduction.*modulo %d"
                           % (2**63 - 25)):
            rc.reconstruct(make_run("box", 1, 1, targets=targets), progress=False, seed=1, checks=1, learned=learned)
        return
    result = rc.reconstruct(make_run("box", 1, 1, targets=targets), progress=False, seed=1, checks=2, learned=learned)
    assert result.check_points == 2 and result.stages["check"]["points"] == 1
    assert result.reductions == reconstructed("box", 1, 1, targets).reductions


def test_learned_object_goes_to_every_reduction_but_the_checks(monkeypatch):
    learned = object()
    seen = []
    reduce_at = reduction.reduce_at

    def recording(run, values, given=None):
        seen.append(given)
        return reduce_at(run, values, None)

    monkeypatch.setattr(reduction, "learn_run", lambda run, values: learned)
    monkeypatch.setattr(reduction, "reduce_at", recording)
    result = rc.reconstruct(make_run("bubble0", 1, 1, targets="I(1,2)"), progress=False, seed=2, checks=3)
    assert seen[-3:] == [None] * 3
    assert seen[:-3] and all(x is learned for x in seen[:-3])
    assert result.points == len(seen) - 3 and result.check_points == 3


def test_learned_object_is_sent_to_every_worker_once():
    class Client:
        """What the sampler asks of a Dask client, recorded."""

        def __init__(self):
            self.scattered = []

        def scheduler_info(self):
            return {"workers": {"w1": {}, "w2": {}}}

        def scatter(self, data, broadcast=False):
            self.scattered.append((data, broadcast))
            return "future of the learned object"

    client, learned = Client(), object()
    sampler = Sampler(runs.make_run("bubble0", 1, 1, targets="I(1,2)"), client)
    sampler.use_learned(learned)
    assert client.scattered == [(learned, True)]
    assert sampler.learned == "future of the learned object"
    # about three batches per worker: few tasks, and the last ones end together
    assert [len(b) for b in sampler.batches(list(range(40)))] == [7] * 5 + [5]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(targets="plain"), ValueError, "explicitly"),
    (dict(targets="I(1,2,3)"), ValueError, "needs 2 integer exponents"),
    (dict(targets="I(3,1)"), ValueError, "outside the corner"),
    (dict(family="triangle"), ValueError, "unknown family"),
    (dict(checks=0), ValueError, "at least 1"),
    (dict(checks=True), TypeError, "checks must be an int"),
])
def test_bad_settings_are_refused(kwargs, error, message):
    args = dict(family="bubble0", targets="I(1,2)", r=1, s=1, progress=False)
    args.update(kwargs)
    with pytest.raises(error, match=message):
        rc.reconstruct(make_run(args.pop("family"), args.pop("r"), args.pop("s"),
                                targets=args.pop("targets")), **args)


# ---------------------------------------------------------------------------
# command line


def test_cli_writes_formulas_sympify_reads(tmp_path, capsys):
    out = tmp_path / "bubble0.json"
    assert main(["reconstruct", "bubble0", "--r", "1", "--s", "1", "--targets", "I(1,2);I(1,1)",
                 "--scheduler", "serial", "--seed", "3", "--out", str(out)]) == 0
    data = json.loads(out.read_text())
    assert data["masters"] == ["I(1,1)"] and data["variables"] == ["d", "s"]
    assert same(sympy.sympify(data["reductions"]["I(1,2)"]["I(1,1)"]), -(d - 3) / s)
    assert sympy.sympify(data["reductions"]["I(1,1)"]["I(1,1)"]) == 1
    # numbers this small read from one 63-bit prime, and the check settles them
    assert len(data["primes"]) == 1 and data["points"] > 0 and data["check_points"] == 2
    captured = capsys.readouterr()
    assert "prime 1, degrees: points" in captured.err and "check: points" in captured.err
    assert captured.out.startswith(str(out))


@pytest.mark.parametrize("argv, message", [
    (["--targets", "I(1,2,3)"], "error: target I(1,2,3) needs 2 integer exponents"),
    (["--targets", "corner"], "error: give the target integrals explicitly"),
    (["--targets", "I(1,2)", "--workers", "0"], "error: --workers must be at least 1"),
    (["--targets", "I(1,2)", "--checks", "0"], "error: --checks must be at least 1"),
    (["--targets", "I(1,2)", "--out", "/nonexistent/folder/x.json"], "error: cannot write"),
])
def test_cli_refuses_bad_arguments(tmp_path, argv, message):
    argv = ["reconstruct", "bubble0", "--r", "1", "--s", "1", "--scheduler", "serial",
            "--out", str(tmp_path / "x.json")] + argv
    with pytest.raises(SystemExit) as info:
        main(argv)
    text = str(info.value.code)
    assert text.startswith(message) and "\n" not in text
    assert not (tmp_path / "x.json").exists()


@pytest.mark.slow
@pytest.mark.cluster
def test_local_cluster_gives_the_serial_formulas(tmp_path):
    from distributed import Client, LocalCluster

    serial = reconstructed("box", 1, 1, BOX_TARGETS)
    out = tmp_path / "box.json"
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      **cluster_dashboard()) as cluster, Client(cluster) as client:
        spread = rc.reconstruct(make_run("box", 1, 1, targets=BOX_TARGETS), client=client, progress=False, seed=7)
        # the command line on the same cluster, named by its address
        assert main(["reconstruct", "box", "--r", "1", "--s", "1", "--targets", BOX_TARGETS,
                     "--scheduler", cluster.scheduler_address, "--seed", "7", "--quiet",
                     "--out", str(out)]) == 0
    assert spread.reductions == serial.reductions
    assert (spread.points, spread.primes) == (serial.points, serial.primes)
    assert json.loads(out.read_text())["reductions"] == serial.to_json()["reductions"]


def _large_box_formula():
    """(family, ansatz, coefficients, the point, the value there as a
    function of the degree): N/D of 3,721 + 961 terms in d, t/s."""
    from ibpkit.reconstruct.ansatz import Degrees, Ansatz
    from ibpkit.families import get_family

    ansatz = Ansatz(Degrees((60, 60), 120, (30, 30), 60))
    rng = __import__("random").Random(3)
    coefficients = [Fraction(rng.randrange(-99, 100), rng.randrange(1, 50)) for _ in ansatz.num]
    coefficients += [Fraction(rng.randrange(1, 9)) for _ in ansatz.den]
    point = (Fraction(7, 3), Fraction(-5, 2), Fraction(11, 4))       # d, s, t
    zs = (point[0], point[2] / point[1])

    def poly(monos, coeffs):
        return sum(c * zs[0] ** m[0] * zs[1] ** m[1] for m, c in zip(monos, coeffs))

    ratio = poly(ansatz.num, coefficients[:len(ansatz.num)]) / poly(ansatz.den, coefficients[len(ansatz.num):])
    return get_family("box"), ansatz, coefficients, point, lambda degree: point[1] ** degree * ratio


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="SymPy and Python only: no native call")
def test_a_formula_of_thousands_of_terms_is_written_expanded_and_reads_back():
    # written expanded and straight from its terms (factor, cancel and
    # SymPy's printer would take minutes), its sums in runs that sympify
    # reads back
    family, ansatz, coefficients, point, exact = _large_box_formula()
    expr = formulas.formula(family, -1, ansatz, coefficients)
    text = formulas.written(family, -1, ansatz, coefficients, expr)
    table = formulas.symbols_of(family)
    at = dict(zip((table[n] for n in ("d", "s", "t")), point))
    assert sympy.sympify(text, locals=table).subs(at) == sympy.Rational(exact(-1)) == expr.subs(at)


@pytest.mark.parametrize("degree", [-1, 4, -40])
def test_a_large_formulas_text_is_walked_modulo_a_prime_as_written(degree):
    # the power of s in front of N or in D, as the degree asks; the text is
    # the terms' own (SymPy's expression is not needed for it)
    family, ansatz, coefficients, point, exact = _large_box_formula()
    text = formulas.written(family, degree, ansatz, coefficients, None)
    p = P2
    values = [v.numerator * pow(v.denominator, -1, p) % p for v in point]
    value = exact(degree)
    assert formulas.formula_values(text, family, [(values, p)]) == [
        value.numerator * pow(value.denominator, -1, p) % p]


def test_the_command_writes_its_formulas_without_importing_sympy(tmp_path):
    # the cache folder warm (its family rules derived with SymPy once), the
    # command imports SymPy nowhere; the formulas, read, are SymPy's
    code = """
        import json, sys
        from ibpkit.cli import main
        assert main(["reconstruct", "box", "--targets", "I(1,1,1,0);I(2,1,1,1)", "--scheduler",
                     "serial", "--seed", "3", "--quiet", "--out", {out!r}]) == 0
        if {cold}:
            print("ok")
            raise SystemExit(0)
        assert "sympy" not in sys.modules, "SymPy imported"
        from ibpkit.reconstruct import driver
        from ibpkit.runs import make_run
        import sympy
        result = driver.reconstruct(make_run("box", 1, 1, False, "I(2,1,1,1)"), progress=False,
                                    seed=3)
        row = result.reductions["I(2,1,1,1)"]
        written = json.load(open({out!r}))["reductions"]["I(2,1,1,1)"]
        names = {{n: sympy.Symbol(n) for n in ("d", "s", "t")}}
        for master, expr in row.items():
            assert isinstance(expr, sympy.Expr)
            assert sympy.cancel(expr - sympy.sympify(written[master], locals=names)) == 0
        assert row == driver.reconstruct(make_run("box", 1, 1, False, "I(2,1,1,1)"),
                                         progress=False, seed=3).reductions["I(2,1,1,1)"]
        print("ok")
    """
    out = str(tmp_path / "box.json")
    cache = str(tmp_path / "cache")
    check_child(code.format(out=out, cold=True), IBPKIT_CACHE=cache)
    check_child(code.format(out=out, cold=False), IBPKIT_CACHE=cache)


def _factored_formula(family, seed):
    """(degree, Terms, rational coefficients) of a random N/D in the reduced
    variables, N and D products of small factors (some shared, some powers),
    as a reconstruction finds them."""
    from ibpkit.reconstruct.methods.sparse_interpolation import Terms

    rng = random.Random(seed)
    zs = sympy.symbols("z0:%d" % max(1, len(family.invariants)))

    def factor():
        terms = [(tuple(rng.randrange(3) for _ in zs), sympy.Rational(rng.randint(-9, 9),
                                                                      rng.choice([1, 2, 3])))
                 for _ in range(rng.randrange(1, 4))]
        return sympy.Add(*[c * sympy.Mul(*[z ** e for z, e in zip(zs, m)]) for m, c in terms])

    shared = factor()
    polys = []
    for _ in range(2):
        expr = sympy.Integer(rng.choice([1, -1, 2, -3])) * shared ** rng.randrange(2)
        for _ in range(rng.randrange(1, 3)):
            expr *= factor() ** rng.randrange(1, 3)
        polys.append(sympy.Poly(sympy.expand(expr), *zs).as_dict())
    if not polys[0] or not polys[1]:
        return None
    rationals_ = [Fraction(int(c.p), int(c.q)) for poly in polys for c in poly.values()]
    return rng.randrange(-3, 3), Terms(tuple(polys[0]), tuple(polys[1])), rationals_


@pytest.mark.parametrize("family", ["box", "tadpole", "box1m.yaml", "pentagon.yaml"])
def test_flint_writes_small_formulas_as_sympy_factors_and_prints_them(family, tmp_path):
    # the texts are made without SymPy; they are the text of formula()'s
    # expression, SymPy's own cancel, factor and printer, which proves them
    # the same function; families with several invariants, a mass (msq)
    # and names with digits (s12) order the factors and their signs alike
    import os
    import sys

    from ibpkit.families import get_family

    if family == "box1m.yaml":
        family = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "families",
                              family)
    elif family == "pentagon.yaml":
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks"))
        import five_point

        family = five_point.write_families(str(tmp_path))["pentagon"]
    family = get_family(family)
    tried = 0
    for seed in range(12):
        made = _factored_formula(family, seed)
        if made is None:
            continue
        degree, terms, coefficients = made
        expected = formulas.formula_text(formulas.formula(family, degree, terms, coefficients))
        assert formulas.written(family, degree, terms, coefficients) == expected, seed
        tried += 1
    assert tried > 8
    assert formulas.written(family, 0, terms, None) == "0"


@pytest.mark.parametrize("text", [
    "-2*(d - 3)/(s*(d - 4))",
    "(d - 4)**(-2)*s**3/t - 7/3",
    "(s + t)**3*(3*d - 14)/(2*t**2*(d - 6)) + d/s",
    "0",
])
def test_plain_formulas_are_read_without_sympy_as_sympy_reads_them(text):
    from ibpkit.families import get_family
    from ibpkit.reconstruct.formula_reader import read_rational
    from ibpkit.rules import compile_rational

    family = get_family("box")
    table = formulas.symbols_of(family)
    fast = read_rational(text, list(table))
    slow = compile_rational(sympy.sympify(text, locals=table), list(table.values()))
    p = rationals.random_prime(__import__("random").Random(len(text)))
    for values in ([5, 7, 11], [123456789, 2, 987654321]):
        got = [formulas.evaluate_formula((num, den), values, p) for num, den in (fast, slow)]
        assert got[0] == got[1]


@pytest.mark.parametrize("text", ["sqrt(s)", "3.5*d", "u + s", "s**d", "1/(d - d)"])
def test_formulas_beyond_plain_arithmetic_are_left_to_sympy(text):
    from ibpkit.reconstruct.formula_reader import read_rational, values_at

    assert read_rational(text, ["d", "s", "t"]) is None
    if text != "1/(d - d)":
        assert values_at(text, ["d", "s", "t"], [([2, 3, 5], P1)]) is None


@pytest.mark.parametrize("text", ["1/(d - d)", "(s - 3)**(-2)*d", "d/(s*(t - 5))"])
def test_a_pole_of_a_formula_at_a_check_point_is_named(text):
    from ibpkit.families import get_family

    with pytest.raises(rc.ReconstructionError, match="pole of a formula"):
        formulas.formula_values(text, get_family("box"), [([7, 3, 5], P1)])
