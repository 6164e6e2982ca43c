"""Differential equations of the master integrals in the invariants: dM/dx = A_x M, derived, reduced and checked.

The way from a family to its equations is told in docs/differential-equations.md:

1. derivative: d/dx of an integral I(a) as a combination of integrals.  For
   the external invariants, with S the Gram matrix of the independent
   external momenta (S_ab = p_a.p_b from the family's products) and
   C = (1/2) (dS/dx) S^-1, d/dx = sum_ij C_ij p_j.d/dp_i on functions of the
   S_ab; p_j.d/dp_i acting on prod D_l^-a_l (D_l = q_l^2 - m_l^2) gives
   -2 a_l c_li (q_l.p_j) D_l^(-a_l-1), c_li the coefficient of p_i in q_l,
   and q_l.p_j is written through the D's and the invariants as the
   identities write it (rules.kinematics).  For the masses,
   dD^-a/d(m^2) = a D^(-a-1); an invariant that is both gets both terms.
2. The derivatives of the masters are expressions (ibpkit.expressions),
   reduced with the learned, pruned equations and reconstructed like any
   target (ibpkit.reconstruct), with seeds one dot and one numerator power
   beyond the masters'.
3. A chosen basis (ibpkit.basis), B = T M, gets
   A_B = (dT/dx + T A_x) T^-1.
4. Checks before anything is written: the matrices at fresh points and a
   fresh prime against direct reductions (check_points); integrability
   dA_x/dy - dA_y/dx + [A_x, A_y] = 0 modulo a prime at a random point,
   the derivatives from dual numbers (check_integrability); the scaling
   sum_x (dim x / 2) x A_x = the masters' own scaling (check_scaling).
"""

from __future__ import annotations

import random
import time
from dataclasses import dataclass, field, replace
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Sequence, TextIO

from . import basis as basis_module
from .errors import CheckFailed
from .expressions import Expression, dimensions
from .families import Family, get_family, label, parse_label
from .points import point_names
from .reconstruct.rationals import random_prime
from .rules import CompiledRational, compile_rational, kinematics

if TYPE_CHECKING:
    import sympy

    from .basis import Basis
    from .cluster import Workers
    from .reconstruct import Reconstruction
    from .runs import Run

#: the seeds that find the masters, before the derivatives ask for more
MASTER_SEEDS = (1, 2)


def derivative(family: Family, x: str) -> Any:
    """A function a -> {exponents: SymPy coefficient}: d/dx of I(a) as a
    combination of integrals, x an invariant of `family`."""
    import sympy

    if x not in family.invariants:
        raise ValueError("%s is no invariant of %s (%s)" % (x, family.name,
                                                             ", ".join(family.invariants)))
    k = kinematics(family)
    X = sympy.Symbol(x)
    E, L, n = len(family.externals), k.loops, len(k.vectors)
    C = sympy.zeros(E, E)
    if E:
        S = sympy.Matrix(E, E, lambda a, b: k.ext[(a, b)])
        dS = S.applyfunc(lambda e: sympy.diff(e, X))
        if any(dS):
            if S.det() == 0:
                raise ValueError("the Gram matrix of %s's external momenta is singular: give "
                                 "independent externals" % family.name)
            C = (dS * S.inv() / 2).applyfunc(sympy.cancel)
    # q_l . p_j through the D's: (alpha_m, beta) with q_l.p_j = sum alpha_m D_m + beta
    qp: dict[tuple[int, int], tuple[list[Any], Any]] = {}
    for l in range(n):
        for j in range(E):
            p = [int(b == L + j) for b in range(L + E)]
            q = sympy.expand(k.dot(k.vectors[l], p).subs(k.to_d))
            qp[(l, j)] = ([q.coeff(D) for D in k.dsyms], q.subs({D: 0 for D in k.dsyms}))
    dmass = [sympy.diff(m, X) for m in k.masses]

    def of(a: Sequence[int]) -> dict[tuple[int, ...], Any]:
        out: dict[tuple[int, ...], Any] = {}

        def add(shift: dict[int, int], value: Any) -> None:
            b = list(a)
            for pos, step in shift.items():
                b[pos] += step
            out[tuple(b)] = out.get(tuple(b), 0) + value

        for l in range(n):
            if a[l] == 0:
                continue
            if dmass[l] != 0:
                add({l: 1}, a[l] * dmass[l])
            for i in range(E):
                c = k.vectors[l][L + i]
                if c == 0:
                    continue
                for j in range(E):
                    if C[i, j] == 0:
                        continue
                    factor = -2 * a[l] * c * C[i, j]
                    alphas, beta = qp[(l, j)]
                    for m, alpha in enumerate(alphas):
                        if alpha != 0:
                            add({l: 1, m: -1} if m != l else {}, factor * alpha)
                    if beta != 0:
                        add({l: 1}, factor * beta)
        return {b: c for b, c in ((b, sympy.factor(sympy.cancel(c))) for b, c in out.items())
                if c != 0}

    return of


def derivative_expressions(family: Family, masters: Sequence[str], variables: Sequence[str]
                           ) -> list[Expression]:
    """The expressions d M_k / dx, named "d/dx M_k", for every variable x
    and master M_k (labels), as ibpkit.expressions evaluates them."""
    import sympy

    gens = [sympy.Symbol(v) for v in point_names(family)]
    out = []
    for x in variables:
        of = derivative(family, x)
        for k, m in enumerate(masters):
            terms = of(parse_label(m))
            if not terms:
                terms = {parse_label(m): sympy.Integer(0)}
            text = " + ".join("(%s)*%s" % (c, label(b)) for b, c in terms.items())
            out.append(Expression("d/d%s %s" % (x, m), text,
                                  tuple((b, str(c)) for b, c in terms.items()),
                                  tuple(compile_rational(c, gens) for c in terms.values())))
    return out


@dataclass
class Equations:
    """The differential equations dB/dx = A_x B of a basis B: the masters'
    labels or the chosen members' names, the matrices as SymPy matrices by
    variable, and what was found and checked on the way."""

    family: str
    variables: list[str]
    basis: list[str]
    matrices: dict[str, Any]
    basis_texts: dict[str, str] = field(default_factory=dict)   # {member: text} of a chosen basis
    masters: list[str] = field(default_factory=list)            # the system's masters
    r: int = 0
    s: int = 0
    primes: list[int] = field(default_factory=list)
    points: int = 0
    checks: list[str] = field(default_factory=list)
    report: dict[str, dict[str, Any]] = field(default_factory=dict)
    seconds: dict[str, float] = field(default_factory=dict)
    all_variables: list[str] = field(default_factory=list)   # d and every invariant

    def to_json(self) -> dict[str, Any]:
        from .reconstruct.formulas import formula_text

        return {"family": self.family, "variables": list(self.variables),
                "all_variables": list(self.all_variables),
                "basis": dict(self.basis_texts) if self.basis_texts else "masters",
                "masters": list(self.basis), "system_masters": list(self.masters),
                "r": self.r, "s": self.s,
                "matrices": {x: [[formula_text(e) for e in row] for row in m.tolist()]
                             for x, m in self.matrices.items()},
                "report": self.report, "checks": list(self.checks),
                "primes": list(self.primes), "points": self.points,
                "seconds": {k: round(v, 3) for k, v in self.seconds.items()}}


def _seed_bounds(family: Family, masters: Sequence[str], variables: Sequence[str]
                 ) -> tuple[int, int]:
    """(r, s): the seeds that cover the masters' derivatives, whose integrals
    have up to one dot and one numerator power more."""
    from .systems import dots, numerator_power
    import numpy as np

    found = [b for x in variables for m in masters for b in derivative(family, x)(parse_label(m))]
    found += [parse_label(m) for m in masters]
    rows = np.array(found, dtype=np.int64)
    return max(int(dots(rows).max()), 1), int(numerator_power(rows).max()) + 1


def derive(family: str | Family, variables: Sequence[str] | None = None,
           basis: str | Basis | None = None, r: int | None = None, s: int | None = None,
           symmetries: bool = False, client: Workers | None = None, seed: int | None = None,
           checks: int = 2, progress: bool = False, stream: TextIO | None = None,
           method: str = "auto") -> Equations:
    """The checked differential equations of `family`'s masters (or of the
    basis read from the file `basis`, or given as a basis.Basis) in
    `variables` (default: every invariant); an Equations.  r and s override
    the seeds, which by default cover the derivatives.  ValueError for bad
    settings, a basis that is none, or equations that fail a check."""
    from .reconstruct import reconstruct
    from .runs import make_run
    from .scan import generic_masters

    started = time.perf_counter()
    fam = get_family(family)
    variables = list(fam.invariants if variables is None else variables)
    if not variables:
        raise ValueError("%s has no invariant to differentiate in" % fam.name)
    for x in variables:
        if x not in fam.invariants:
            raise ValueError("%s is no invariant of %s (%s)" % (x, fam.name,
                                                                ", ".join(fam.invariants)))
    if len(set(variables)) != len(variables):
        raise ValueError("a variable is given twice: %s" % ", ".join(variables))
    rng = random.Random(seed)
    plain = make_run(fam, r or MASTER_SEEDS[0], s or MASTER_SEEDS[1], symmetries, "plain",
                     basis_module.CHECK_PRIME)
    masters = generic_masters(plain)
    bounds = (r, s)
    for _ in range(3):
        want = _seed_bounds(fam, masters, variables)
        bounds = (r or max(want[0], plain.r), s or max(want[1], plain.s))
        if bounds == (plain.r, plain.s):
            break
        plain = replace(plain, r=bounds[0], s=bounds[1])
        found = generic_masters(plain)
        if found == masters:
            break
        masters = found
    chosen = basis_module.read(basis, fam) if isinstance(basis, str) else basis
    derivatives = derivative_expressions(fam, masters, variables)
    integrals = list(dict.fromkeys(a for e in derivatives for a in e.integrals))
    targets = list(derivatives)
    if chosen is not None:
        basis_module.check(chosen, plain, masters)
        integrals += [a for m in chosen.members for a in m.integrals if a not in integrals]
        targets += chosen.as_targets()
    try:
        run = make_run(fam, plain.r, plain.s, symmetries, integrals)
    except ValueError as exc:
        raise ValueError("the derivatives need more seeds than --r %d --s %d give: %s"
                         % (plain.r, plain.s, exc)) from None
    run = replace(run, expressions=tuple(targets))
    setup = time.perf_counter()
    result = reconstruct(run, client=client, progress=progress, seed=rng.randrange(2**32),
                         checks=checks, stream=stream, method=method)
    if list(result.masters) != list(masters):
        raise CheckFailed("the reconstruction's masters %s are not the system's %s"
                          % (result.masters, masters))
    reconstructed = time.perf_counter()
    on_masters = matrices_of(result, fam, masters, variables)
    out = Equations(fam.reference, variables, list(masters), on_masters, masters=list(masters),
                    r=run.r, s=run.s, primes=list(result.primes), points=result.points,
                    all_variables=point_names(fam))
    # the matrices on the masters, at fresh points of a fresh prime, against whole solves
    check_points(on_masters, run, masters, variables, rng, avoid=result.primes)
    out.checks.append("points: %d fresh points modulo a fresh prime" % 2)
    scale: Any = _master_scaling(fam, masters)
    if chosen is not None:
        T = member_matrix(result, chosen, masters, fam)
        out.matrices = on_basis(out.matrices, T, fam)
        out.basis, out.basis_texts = chosen.names, chosen.texts()
        scale = (T, scale)
    check_integrability(out.matrices, fam, rng)
    out.checks.append("integrability: exact modulo a prime at a random point")
    if set(variables) == set(fam.invariants):
        check_scaling(out.matrices, fam, scale, rng)
        out.checks.append("scaling: exact modulo a prime at a random point")
    else:
        out.checks.append("scaling: not checked (it needs the derivatives in every invariant)")
    sectors = [basis_module.sector(parse_label(m), fam.nprop) for m in masters] \
        if chosen is None else [basis_module.member_sector(m, fam.nprop) for m in chosen.members]
    out.report = {x: describe(out.matrices[x], fam, sectors) for x in variables}
    ended = time.perf_counter()
    out.seconds = {"setup": setup - started, "reconstruct": reconstructed - setup,
                   "solve": result.solve_seconds, "basis_and_checks": ended - reconstructed,
                   "total": ended - started}
    return out


def matrices_of(result: Reconstruction, family: Family, masters: Sequence[str],
                variables: Sequence[str]) -> dict[str, Any]:
    """{x: A_x} on the masters from the reconstructed derivatives."""
    import sympy

    from .reconstruct import formulas

    table = formulas.symbols_of(family)
    return {x: sympy.Matrix([[sympy.sympify(result.text("d/d%s %s" % (x, m), k), locals=table)
                              for k in masters] for m in masters]) for x in variables}


def member_matrix(result: Reconstruction, chosen: Basis, masters: Sequence[str],
                  family: Family) -> Any:
    """T with B = T M: the members' reconstructed rows."""
    import sympy

    from .reconstruct import formulas

    table = formulas.symbols_of(family)
    return sympy.Matrix([[sympy.sympify(result.text(basis_module.PREFIX + m.name, k), locals=table)
                          for k in masters] for m in chosen.members])


def on_basis(matrices: dict[str, Any], T: Any, family: Family) -> dict[str, Any]:
    """{x: (dT/dx + T A_x) T^-1}: the equations of B = T M."""
    import sympy

    inverse = basis_module.transform(T)
    out = {}
    for x, A in matrices.items():
        X = sympy.Symbol(x)
        out[x] = ((T.applyfunc(lambda e: sympy.diff(e, X)) + T * A) * inverse).applyfunc(
            lambda e: sympy.factor(sympy.cancel(e)))
    return out


# ---------------------------------------------------------------------------------------------
# Evaluation modulo a prime, with dual numbers for derivatives.

def _compiled(matrix: Any, family: Family) -> list[list[CompiledRational | None]]:
    import sympy

    gens = [sympy.Symbol(v) for v in point_names(family)]
    return [[None if e == 0 else compile_rational(e, gens) for e in row] for row in matrix.tolist()]


def _poly_dual(terms: Any, point: Sequence[int], tangent: Sequence[int],
               prime: int) -> tuple[int, int]:
    """(value, derivative along `tangent`) of a compiled polynomial at `point`."""
    value = slope = 0
    for monom, (num, den) in terms:
        c = num * pow(den, -1, prime) % prime
        v, dv = c, 0
        for x, t, e in zip(point, tangent, monom):
            if e:
                power = pow(x, e, prime)
                dv = (dv * power + v * e * pow(x, e - 1, prime) * t) % prime
                v = v * power % prime
        value, slope = (value + v) % prime, (slope + dv) % prime
    return value, slope


def dual_values(compiled: list[list[CompiledRational | None]], point: Sequence[int],
                tangent: Sequence[int], prime: int) -> tuple[list[list[int]], list[list[int]]]:
    """(values, derivatives along `tangent`) of a compiled matrix at `point`
    modulo `prime`: f(point + delta tangent) with delta^2 = 0.  ValueError
    at a pole."""
    values, slopes = [], []
    for row in compiled:
        vrow, srow = [], []
        for entry in row:
            if entry is None:
                vrow.append(0)
                srow.append(0)
                continue
            (n, dn), (d, dd) = (_poly_dual(part, point, tangent, prime) for part in entry)
            if d == 0:
                raise ValueError("the point is a pole of an entry; another seed avoids it")
            inv = pow(d, -1, prime)
            vrow.append(n * inv % prime)
            srow.append((dn * d - n * dd) * inv * inv % prime)
        values.append(vrow)
        slopes.append(srow)
    return values, slopes


def _mul(a: list[list[int]], b: list[list[int]], p: int) -> list[list[int]]:
    return [[sum(x * y for x, y in zip(row, col)) % p for col in zip(*b)] for row in a]


def _random_point(family: Family, rng: random.Random, prime: int) -> list[int]:
    return [rng.randrange(2, prime) for _ in point_names(family)]


def check_integrability(matrices: dict[str, Any], family: Family, rng: random.Random,
                        prime: int | None = None) -> None:
    """CheckFailed unless dA_x/dy - dA_y/dx + [A_x, A_y] = 0 for every pair
    of variables, exactly modulo a random prime at a random point."""
    prime = random_prime(rng) if prime is None else prime
    names = point_names(family)
    point = _random_point(family, rng, prime)
    compiled = {x: _compiled(A, family) for x, A in matrices.items()}
    xs = list(matrices)
    for i, x in enumerate(xs):
        for y in xs[i + 1:]:
            ty = [int(v == y) for v in names]
            tx = [int(v == x) for v in names]
            ax, dy_ax = dual_values(compiled[x], point, ty, prime)
            ay, dx_ay = dual_values(compiled[y], point, tx, prime)
            xy, yx = _mul(ax, ay, prime), _mul(ay, ax, prime)
            bad = [(r, c) for r in range(len(ax)) for c in range(len(ax))
                   if (dy_ax[r][c] - dx_ay[r][c] + xy[r][c] - yx[r][c]) % prime]
            if bad:
                raise CheckFailed("the equations are not integrable: dA_%s/d%s - dA_%s/d%s + "
                                  "[A_%s, A_%s] is not 0 at %d entr%s, e.g. row %d column %d"
                                  % (x, y, y, x, x, y, len(bad), "y" if len(bad) == 1 else "ies",
                                     bad[0][0] + 1, bad[0][1] + 1))


def _master_scaling(family: Family, masters: Sequence[str]) -> list[int]:
    """The index sums of the masters: each scales as L*d/2 less it."""
    return [sum(parse_label(m)) for m in masters]


def check_scaling(matrices: dict[str, Any], family: Family, scale: Any,
                  rng: random.Random, prime: int | None = None) -> None:
    """CheckFailed unless sum_x (dim x / 2) x A_x equals the basis' own
    scaling modulo a random prime at a random point: the diagonal of the
    masters' L*d/2 - sum(a) (`scale` a list), or for a basis B = T M
    (`scale` = (T, that list)) (E(T) + T D) T^-1, E the same scaling
    operator acting on T's entries."""
    prime = random_prime(rng) if prime is None else prime
    names = point_names(family)
    dims = dimensions(family)
    point = _random_point(family, rng, prime)
    values = dict(zip(names, point))
    half = {x: Fraction(dims[x], 2) for x in family.invariants}

    def residue(q: Fraction) -> int:
        return q.numerator * pow(q.denominator, -1, prime) % prime

    n = next(iter(matrices.values())).rows
    total = [[0] * n for _ in range(n)]
    for x, A in matrices.items():
        a, _ = dual_values(_compiled(A, family), point, [0] * len(names), prime)
        w = residue(half[x]) * values[x] % prime
        total = [[(t + w * v) % prime for t, v in zip(trow, arow)] for trow, arow in zip(total, a)]
    masters = scale[1] if isinstance(scale, tuple) else scale
    dvalue = values["d"]
    loops = len(family.loops)
    diagonal = [(residue(Fraction(loops, 2)) * dvalue - weight) % prime for weight in masters]
    if isinstance(scale, tuple):
        T = scale[0]
        tangent = [0] + [residue(half[x]) * values[x] % prime for x in family.invariants]
        t, et = dual_values(_compiled(T, family), point, tangent, prime)
        td = [[v * diagonal[c] % prime for c, v in enumerate(row)] for row in t]
        inverse = basis_module.matrix_inverse_mod(t, prime)
        expected = _mul([[(u + v) % prime for u, v in zip(r1, r2)] for r1, r2 in zip(et, td)],
                        inverse, prime)
    else:
        expected = [[diagonal[r] if r == c else 0 for c in range(n)] for r in range(n)]
    bad = [(r, c) for r in range(n) for c in range(n) if (total[r][c] - expected[r][c]) % prime]
    if bad:
        raise CheckFailed("the equations do not scale as the masters do: sum_x (dim x/2) x A_x "
                          "differs from the masters' scaling at %d entr%s, e.g. row %d column %d"
                          % (len(bad), "y" if len(bad) == 1 else "ies", bad[0][0] + 1,
                             bad[0][1] + 1))


def check_points(matrices: dict[str, Any], run: Run, masters: Sequence[str],
                 variables: Sequence[str], rng: random.Random, points: int = 2,
                 avoid: Sequence[int] = ()) -> None:
    """CheckFailed unless the matrices on the masters equal, at `points`
    fresh random points modulo a fresh prime, the derivatives reduced there
    by whole solves (run: the reconstruction's run of derivatives)."""
    from . import reduction

    prime = random_prime(rng, set(avoid))
    names = point_names(run.family)
    at = run.at_prime(prime)
    for _ in range(points):
        point = _random_point(run.family, rng, prime)
        values = dict(zip(names, point))
        direct = reduction.reduce_at(at, values)
        if direct["masters"] != list(masters):
            raise CheckFailed("the whole solve at a check point has the masters %s, not %s"
                              % (direct["masters"], list(masters)))
        for x in variables:
            a, _ = dual_values(_compiled(matrices[x], run.family), point, [0] * len(names), prime)
            for k, m in enumerate(masters):
                if a[k] != direct["reductions"]["d/d%s %s" % (x, m)]:
                    raise CheckFailed("A_%s differs from a direct reduction of d%s/d%s at a "
                                      "fresh point modulo a fresh prime" % (x, m, x))


# ---------------------------------------------------------------------------------------------
# What the equations look like.

def describe(A: Any, family: Family, sectors: Sequence[tuple[int, ...]]) -> dict[str, Any]:
    """{"eps_factorised": A/eps free of eps (d = 4 - 2 eps), "singular": the
    distinct irreducible factors of the denominators that hold an
    invariant, "block_triangular": no entry couples a basis element to one
    of a sector that is not a subsector of its own, "couplings": the
    (row, column) pairs that do}."""
    import sympy

    d, eps = sympy.Symbol("d"), sympy.Symbol("eps")
    invariants = {sympy.Symbol(x) for x in family.invariants}
    entries = [e for e in A if e != 0]
    factorised = all(not sympy.cancel(e.subs(d, 4 - 2 * eps) / eps).has(eps) for e in entries)
    singular: dict[str, None] = {}
    for e in entries:
        _, den = sympy.fraction(sympy.together(e))
        for factor, _ in sympy.factor_list(den)[1]:
            if factor.free_symbols & invariants:
                singular.setdefault(str(factor))
    couplings = [(r + 1, c + 1) for r in range(A.rows) for c in range(A.cols)
                 if A[r, c] != 0 and not set(sectors[c]) <= set(sectors[r])]
    return {"eps_factorised": factorised, "singular": list(singular),
            "block_triangular": not couplings, "couplings": couplings}
