"""Sector symmetries of an integral family, found from its Feynman-parameter polynomials.

Two sectors whose polynomials U and F agree under a renaming of their
Feynman parameters are candidates for one another's image; a candidate is
kept only when an explicit relabeling of the momenta carries it out,

    k -> A k + B p,    p -> C p,

with A an integer-valued matrix of determinant +-1 (the loop integration is
unchanged), C a permutation of the external legs (momentum conservation's
dependent leg included, all signs flipped or not) that keeps every scalar
product of the externals, and every propagator of the sector mapped onto
one of the other sector's, up to the sign of its momentum.

Each sector is mapped onto one representative: among the sectors with the
same U and F, the first in ascending bitmask order that it can be mapped
onto.  The relabelings that map a representative onto itself (its
automorphisms) are kept as well.  Under a map sigma from sector S onto R, a
propagator of S becomes one of R, and every other denominator D_j a linear
combination of the family's denominators plus a polynomial in the
invariants,

    D_j(sigma k) = sum_m alpha_jm D_m + beta_j,

so that an integral I(a) of S (numerator powers -a_j on the denominators
outside S) equals a sum over the expanded product of these forms: integrals
of R and of its subsectors, with coefficients that are polynomials in the
invariants.  Relations collects these relations for chosen seeds and
evaluates their coefficients modulo a prime at any point.

What is not found: relabelings that are no permutation of the external legs
(those that mix momenta beyond momentum conservation and a global sign),
maps between sectors whose polynomials differ only by a relabeling of the
invariants, and relations among integrals of one sector that no relabeling
of momenta gives.
"""

from __future__ import annotations

import itertools
import random
from collections.abc import Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from .reconstruct.polynomials import evaluate_polynomial
from .reconstruct.rationals import modulo
from .rules import zero_sectors

if TYPE_CHECKING:
    from .families import Family

#: a polynomial with rational coefficients, {exponent tuple: Fraction}
_Poly = dict[tuple[int, ...], Fraction]

# ---------------------------------------------------------------------------
# polynomials as {exponent tuple: Fraction}


def _padd(a, b, scale=1):
    out = dict(a)
    for e, c in b.items():
        v = out.get(e, 0) + scale * c
        if v:
            out[e] = v
        else:
            out.pop(e, None)
    return out


def _pmul(a, b):
    out: _Poly = {}
    for ea, ca in a.items():
        for eb, cb in b.items():
            e = tuple(x + y for x, y in zip(ea, eb))
            v = out.get(e, 0) + ca * cb
            if v:
                out[e] = v
            else:
                out.pop(e)
    return out


def _det(m):
    """Determinant of a square matrix of polynomials (Laplace expansion)."""
    if len(m) == 1:
        return m[0][0]
    total: _Poly = {}
    for c in range(len(m)):
        minor = [row[:c] + row[c + 1:] for row in m[1:]]
        total = _padd(total, _pmul(m[0][c], _det(minor)), -1 if c % 2 else 1)
    return total


# ---------------------------------------------------------------------------
# the family in numbers


@dataclass
class _Setup:
    L: int
    E: int
    nprop: int
    loop: list        # loop part of each propagator momentum (Fractions)
    outer: list       # external part of each
    gram: list        # generic numeric scalar products of the externals
    masses: list      # generic numeric masses squared
    legs: list        # candidate external maps C (E x E Fractions), identity first
    basis: tuple      # what _basis gives


def _setup(family):
    rules = family.rules()
    L, E = len(family.loops), len(family.externals)
    rng = random.Random(0x5E7)
    generic = {g: rng.randrange(10 ** 6, 10 ** 7) for g in rules.gens[1:]}
    gram = [[Fraction(str(rules.products[a][b].subs(generic))) for b in range(E)] for a in range(E)]
    masses = [Fraction(str(m.subs(generic))) for m in rules.masses]
    vecs = [[Fraction(str(x)) for x in v] for v in rules.vectors]
    return _Setup(L, E, family.nprop, [v[:L] for v in vecs], [v[L:] for v in vecs], gram,
                  masses, _leg_maps(rules, E), _basis(family))


def _leg_maps(rules, E):
    """The maps p -> C p that permute the external legs (p_1 .. p_E and the
    dependent -p_1 - .. - p_E), with all signs flipped or not, and keep the
    scalar products: exactly, in the invariants."""
    import sympy

    legs = [[Fraction(int(a == b)) for b in range(E)] for a in range(E)]
    legs.append([Fraction(-1)] * E)
    rng = random.Random(0x1E6)
    generic = {g: rng.randrange(10 ** 6, 10 ** 7) for g in rules.gens[1:]}
    numeric = [[Fraction(str(rules.products[a][b].subs(generic))) for b in range(E)] for a in range(E)]
    maps = []
    for perm in itertools.permutations(range(E + 1), E):
        for sign in (1, -1):
            C = [[sign * x for x in legs[perm[a]]] for a in range(E)]
            # a quick look at generic values first, then exactly
            if all(sum(C[a][x] * C[b][y] * numeric[x][y] for x in range(E) for y in range(E))
                   == numeric[a][b] for a in range(E) for b in range(a, E)) and \
                    all(sympy.expand(sum(C[a][x] * C[b][y] * rules.products[x][y]
                                         for x in range(E) for y in range(E))
                                     - rules.products[a][b]) == 0
                        for a in range(E) for b in range(a, E)):
                maps.append(C)
    return maps


def _polynomials(setup, members):
    """(U, F) of the sector with the propagators `members`, at the generic
    numeric invariants, as polynomials in one parameter per member."""
    L, E, k = setup.L, setup.E, len(members)
    unit = [tuple(int(i == j) for i in range(k)) for j in range(k)]
    A: list[list[_Poly]] = [[{} for _ in range(L)] for _ in range(L)]
    B: list[list[_Poly]] = [[{} for _ in range(E)] for _ in range(L)]
    C: _Poly = {}
    for i, j in enumerate(members):
        la, lo = setup.loop[j], setup.outer[j]
        x = unit[i]
        for a in range(L):
            for b in range(L):
                if la[a] * la[b]:
                    A[a][b] = _padd(A[a][b], {x: la[a] * la[b]})
            for e in range(E):
                if la[a] * lo[e]:
                    B[a][e] = _padd(B[a][e], {x: la[a] * lo[e]})
        c = sum(lo[e] * lo[f] * setup.gram[e][f] for e in range(E) for f in range(E)) - setup.masses[j]
        if c:
            C = _padd(C, {x: c})
    U = _det(A)
    F = _pmul(U, C)
    for a in range(L):
        for b in range(L):
            minor = [[A[r][c] for c in range(L) if c != b] for r in range(L) if r != a]
            cof = _det(minor) if minor else {(0,) * k: Fraction(1)}
            # adj(A)[b][a] = (-1)^(a+b) minor(a, b)
            for e in range(E):
                for f in range(E):
                    if setup.gram[e][f] and B[b][e] and B[a][f]:
                        term = _pmul(_pmul(cof, B[b][e]), B[a][f])
                        F = _padd(F, term, -((-1) ** (a + b)) * setup.gram[e][f])
    return U, F


def _signature(U, F):
    """What stays when the parameters are renamed."""
    return (tuple(sorted((c, tuple(sorted(e))) for e, c in U.items())),
            tuple(sorted((c, tuple(sorted(e))) for e, c in F.items())))


def _renamings(P, Q):
    """The renamings pi (position i of P -> position pi[i] of Q) with
    P(x) = Q(x renamed), for polynomial pairs P = (U, F) and Q."""
    k = len(next(iter(P[0])))

    def profile(polys, i):
        return tuple(sorted((n, c, e[i], tuple(sorted(e))) for n, poly in enumerate(polys)
                            for e, c in poly.items()))

    mine = [profile(P, i) for i in range(k)]
    theirs = [profile(Q, i) for i in range(k)]
    options = [[j for j in range(k) if theirs[j] == mine[i]] for i in range(k)]
    if any(not o for o in options):
        return
    order = sorted(range(k), key=lambda i: len(options[i]))
    chosen: list[int | None] = [None] * k

    def walk(depth, used):
        if depth == k:
            if all({tuple(e[chosen.index(j)] for j in range(k)): c for e, c in p.items()} == q
                   for p, q in zip(P, Q)):
                yield tuple(chosen)
            return
        i = order[depth]
        for j in options[i]:
            if j not in used:
                chosen[i] = j
                yield from walk(depth + 1, used | {j})
        chosen[i] = None

    yield from walk(0, frozenset())


# ---------------------------------------------------------------------------
# the relabeling that carries out a renaming


def _solve(M, R):
    """X with M X = R exactly (lists of Fraction rows), or None; M must
    have full column rank."""
    rows, cols, q = len(M), len(M[0]), len(R[0])
    aug = [list(M[r]) + list(R[r]) for r in range(rows)]
    pivots = []
    r = 0
    for c in range(cols):
        p = next((i for i in range(r, rows) if aug[i][c]), None)
        if p is None:
            return None
        aug[r], aug[p] = aug[p], aug[r]
        inv = 1 / aug[r][c]
        aug[r] = [x * inv for x in aug[r]]
        for i in range(rows):
            if i != r and aug[i][c]:
                f = aug[i][c]
                aug[i] = [x - f * y for x, y in zip(aug[i], aug[r])]
        pivots.append(c)
        r += 1
    if any(any(aug[i][cols:]) for i in range(r, rows)):
        return None
    return [aug[i][cols:cols + q] for i in range(cols)]


def _vmat(v, M):
    return [sum(v[a] * M[a][b] for a in range(len(v))) for b in range(len(M[0]))] if M else []


def _relabeling(setup, source, target, pi):
    """(A, B, C): k -> A k + B p, p -> C p mapping the propagator source[i]
    onto target[pi[i]] up to sign, or None."""
    L, E = setup.L, setup.E
    basis: list[int] = []
    span: list[list[Fraction]] = []
    for i, j in enumerate(source):
        if len(basis) < L and _rank(span + [setup.loop[j]]) > len(span):
            basis.append(i)
            span = span + [setup.loop[j]]
    M = [setup.loop[j] for j in source]
    for signs in itertools.product((1, -1), repeat=L):
        rhs = [[signs[n] * x for x in setup.loop[target[pi[i]]]] for n, i in enumerate(basis)]
        A = _solve([setup.loop[source[i]] for i in basis], rhs)
        if A is None or abs(_fdet(A)) != 1:
            continue
        eps = []
        for i, j in enumerate(source):
            image, want = _vmat(setup.loop[j], A), setup.loop[target[pi[i]]]
            eps.append(1 if image == want else -1 if image == [-x for x in want] else 0)
        if 0 in eps:
            continue
        for C in setup.legs:
            R = [[eps[i] * y - x for x, y in zip(_vmat(setup.outer[j], C), setup.outer[target[pi[i]]])]
                 for i, j in enumerate(source)] if E else None
            B = _solve(M, R) if E else []
            if B is not None:
                return A, B, C
    return None


def _rank(rows):
    rows = [list(r) for r in rows]
    rank = 0
    for c in range(len(rows[0]) if rows else 0):
        p = next((i for i in range(rank, len(rows)) if rows[i][c]), None)
        if p is None:
            continue
        rows[rank], rows[p] = rows[p], rows[rank]
        for i in range(rank + 1, len(rows)):
            f = rows[i][c] / rows[rank][c]
            rows[i] = [x - f * y for x, y in zip(rows[i], rows[rank])]
        rank += 1
    return rank


def _fdet(M):
    if len(M) == 1:
        return M[0][0]
    return sum((-1) ** c * M[0][c] * _fdet([r[:c] + r[c + 1:] for r in M[1:]])
               for c in range(len(M)) if M[0][c])


# ---------------------------------------------------------------------------
# the maps


@dataclass(frozen=True)
class SectorMap:
    """A relabeling sigma that maps sector `source` onto sector `target`
    (bitmasks of propagators; equal for an automorphism).

    perm:   ((j, m), ...): propagator j of the source becomes propagator m
    loops:  the images of the loop momenta, as text (k1 -> "k2 - p1")
    externals: the images of the external momenta, as text
    alpha:  n x n Fractions: D_j(sigma k) = sum_m alpha[j][m] D_m + beta[j]
            for the denominators j outside the source
    beta:   the polynomials beta_j in the invariants, as text ("0" inside)
    """

    source: int
    target: int
    perm: tuple[tuple[int, int], ...]
    loops: tuple[str, ...]
    externals: tuple[str, ...]
    alpha: tuple[tuple[Fraction, ...], ...]
    beta: tuple[str, ...]

    def is_identity(self) -> bool:
        """Whether sigma leaves every denominator as it is (then its
        relations say nothing)."""
        n, perm = len(self.alpha), dict(self.perm)
        return all(perm[j] == j for j in perm) and all(
            self.alpha[j][m] == (j == m) for j in range(n) if j not in perm for m in range(n)) \
            and all(self.beta[j] == "0" for j in range(n) if j not in perm)

    def describe(self, family: Family) -> str:
        """One line: the sectors and the relabeling."""
        return "%s -> %s: %s" % (
            sector_label(family, self.source), sector_label(family, self.target),
            ", ".join("%s -> %s" % kv for kv in zip(family.loops + family.externals,
                                                   self.loops + self.externals)))


def sector_label(family: Family, mask: int) -> str:
    """The sector as the list of its propagators' positions, 1-based: {1,2,5}."""
    return "{%s}" % ",".join(str(j + 1) for j in range(family.nprop) if mask >> j & 1)


def find(family: Family) -> list[SectorMap]:
    """The family's sector maps: every non-zero sector that is not a
    representative mapped onto its representative, then the automorphisms
    of the representatives; found once per family (family.derived holds
    them)."""
    held = family.derived
    if held.maps is None:
        held.maps = _find(family)
    return held.maps


def representatives(family: Family) -> dict[int, int]:
    """{sector bitmask: representative bitmask} for every non-zero sector."""
    zero = zero_sectors(family)
    out = {mask: mask for mask in range(1, 1 << family.nprop) if not zero[mask]}
    for m in find(family):
        out[m.source] = m.target
    return out


def _find(family):
    setup = _setup(family)
    zero = zero_sectors(family)
    groups: dict[tuple[Any, ...], list[int]] = {}
    polys = {}
    for mask in range(1, 1 << family.nprop):
        if zero[mask]:
            continue
        members = [j for j in range(family.nprop) if mask >> j & 1]
        polys[mask] = (members, _polynomials(setup, members))
        groups.setdefault(_signature(*polys[mask][1]), []).append(mask)
    mapped, automorphisms = [], []
    for masks in groups.values():
        reps: list[int] = []
        for mask in masks:            # ascending: the first of a class represents it
            for rep in reps:
                found = _first_map(family, setup, polys[mask], polys[rep])
                if found is not None:
                    mapped.append(_sector_map(family, setup, polys[mask], polys[rep], *found))
                    break
            else:
                reps.append(mask)
                for f in _all_maps(family, setup, polys[mask]):
                    m = _sector_map(family, setup, polys[mask], polys[mask], *f)
                    if not m.is_identity():
                        automorphisms.append(m)
    return mapped + automorphisms


def _first_map(family, setup, source, target):
    for pi in _renamings(source[1], target[1]):
        relabel = _relabeling(setup, source[0], target[0], pi)
        if relabel is not None:
            return pi, relabel
    return None


def _all_maps(family, setup, sector):
    """The automorphisms of a sector that move some propagator or
    external momentum, one relabeling per renaming of its parameters."""
    members = sector[0]
    out = []
    for pi in _renamings(sector[1], sector[1]):
        relabel = _relabeling(setup, members, members, pi)
        if relabel is not None:
            out.append((pi, relabel))
    return out


def _basis(family):
    """(Q^-1, c): denominator m is Q[m] . (loop scalar products) + c[m],
    c[m] a sympy expression in the invariants; row . Q^-1 writes a row of
    loop scalar products' coefficients through the denominators."""
    from .family_file import loop_products_row

    rules = family.rules()
    L, E = len(family.loops), len(family.externals)
    Q, c = [], []
    for v, mass in zip(rules.vectors, rules.masses):
        v = [Fraction(str(x)) for x in v]
        Q.append(loop_products_row(v, L, L + E))
        c.append(_outer_square(rules, v[L:]) - mass)
    n = len(Q)
    return _solve(Q, [[Fraction(int(a == b)) for b in range(n)] for a in range(n)]), c


def _outer_square(rules, w):
    import sympy

    E = len(w)
    return sympy.expand(sum(sympy.Rational(w[a].numerator, w[a].denominator)
                            * sympy.Rational(w[b].numerator, w[b].denominator) * rules.products[a][b]
                            for a in range(E) for b in range(E) if w[a] and w[b]))


def _sector_map(family, setup, source, target, pi, relabel):
    import sympy

    from .family_file import loop_products_row

    A, B, C = relabel
    L, E, n = setup.L, setup.E, family.n
    rules = family.rules()
    smask = sum(1 << j for j in source[0])
    tmask = sum(1 << j for j in target[0])
    perm = {j: target[0][pi[i]] for i, j in enumerate(source[0])}
    Qinv, c = setup.basis
    alpha, beta = [], []
    for j in range(n):
        if j in perm:
            alpha.append(tuple(Fraction(0) for _ in range(n)))
            beta.append("0")
            continue
        v = [Fraction(str(x)) for x in rules.vectors[j]]
        image = _vmat(v[:L], A) + [x + y for x, y in zip(_vmat(v[:L], B) if E else [], _vmat(v[L:], C))]
        a = _vmat(loop_products_row(image, L, L + E), Qinv)
        b = _outer_square(rules, image[L:]) - rules.masses[j] - sum(
            sympy.Rational(x.numerator, x.denominator) * cm for x, cm in zip(a, c) if x)
        alpha.append(tuple(a))
        beta.append(str(sympy.expand(b)))
    moms = [sympy.Symbol(x) for x in family.loops + family.externals]

    def text(coeffs):
        return str(sum(sympy.Rational(x.numerator, x.denominator) * m for x, m in zip(coeffs, moms)))

    loops = tuple(text(list(A[a]) + (list(B[a]) if E else [])) for a in range(L))
    externals = tuple(text([Fraction(0)] * L + list(C[e])) for e in range(E))
    return SectorMap(smask, tmask, tuple(sorted(perm.items())), loops, externals,
                     tuple(alpha), tuple(beta))


# ---------------------------------------------------------------------------
# the relations of chosen seeds


def _poly_terms(text, names):
    """The polynomial `text` in the invariants `names` as [(exponents, Fraction)]."""
    import sympy

    expr = sympy.sympify(text)
    if expr == 0:
        return []
    gens = [sympy.Symbol(x) for x in names]
    return [(monom, Fraction(int(c.p), int(c.q)))
            for monom, c in sympy.Poly(expr, *gens, domain="QQ").terms()]


def _poly_residue(terms, names, values, prime):
    """The polynomial of _poly_terms at `values`, modulo `prime`."""
    poly = {monom: modulo(coeff, prime) for monom, coeff in terms}
    return evaluate_polynomial(poly, [values[name] for name in names], prime)


def _expand(forms, powers, prime):
    """prod_j forms[j]^powers[j] modulo `prime`, forms[j] a dict {m: coefficient}
    with the constant under the key None; {exponent tuple: coefficient}."""
    n = len(powers)
    out = {(0,) * n: 1}
    for j, power in enumerate(powers):
        for _ in range(power):
            step: dict[tuple[int, ...], int] = {}
            for e, c in out.items():
                for m, a in forms[j].items():
                    f = e if m is None else e[:m] + (e[m] + 1,) + e[m + 1:]
                    step[f] = (step.get(f, 0) + c * a) % prime
            out = step
    return out


class Relations:
    """The relations I(a) = sum_e c_e I(b_e) of the sector maps `maps[k]`
    for the seeds `seeds[k]`, one equation each, laid out once for any
    point: equation k holds the integrals exps[t] for the terms t with
    eq[t] = k, whose coefficients at a point are values(...)[source[t]].
    The integral a itself comes first, with the coefficient 1 (or 1 - c_e
    when the expansion gives it back too, as automorphisms do).  Which
    terms there are is found at a random point modulo a 61-bit prime: a term
    whose coefficient does not vanish identically is kept."""

    _PROBE_PRIME = 2**61 - 1
    _PROBE_SEED = 0x2C5

    def __init__(self, family: Family, found: Sequence[SectorMap], seeds: ArrayLike,
                 maps: ArrayLike) -> None:
        seeds = np.asarray(seeds, dtype=np.int64).reshape(-1, family.n)
        maps = np.asarray(maps, dtype=np.int64)
        self.family, self.found = family, found
        # {(map, prime, point): forms}, {(map, denominator): beta's terms}
        self._memo: dict[tuple[int, int, tuple[tuple[str, int], ...]],
                         list[dict[int | None, int]]] = {}
        self._beta: dict[tuple[int, int], list[tuple[tuple[int, ...], Fraction]]] = {}
        rng = random.Random(self._PROBE_SEED)
        probe = {x: rng.randrange(2, self._PROBE_PRIME) for x in family.invariants}
        # the seeds grouped by map and numerator powers, which fix the expansion
        keys = np.column_stack([maps, np.maximum(-seeds, 0)])
        groups, inverse = np.unique(keys, axis=0, return_inverse=True) if len(keys) else (keys, keys)
        self._groups = []
        eqs, exps, sources = [], [], []
        offset = 0
        for g, key in enumerate(groups.tolist()):
            mi, powers = key[0], tuple(key[1:])
            terms = sorted(e for e, c in self._expansion(mi, powers, probe, self._PROBE_PRIME).items() if c)
            self._groups.append((mi, powers, terms))
            rows = np.flatnonzero(inverse.ravel() == g)
            eq, exp, source = self._lay_out(found[mi], seeds, rows, terms, offset)
            eqs.append(eq)
            exps.append(exp)
            sources.append(source)
            offset += 2 * len(terms) + 1
        empty = np.zeros(0, dtype=np.int64)
        self.eq = np.concatenate(eqs + [empty])
        self.exps = np.concatenate(exps + [empty.reshape(0, family.n)])
        self.source = np.concatenate(sources + [empty])
        self.n_values = offset
        probe_values = self.values(probe, self._PROBE_PRIME)
        alive = probe_values[self.source] != 0
        self.eq, self.exps, self.source = self.eq[alive], self.exps[alive], self.source[alive]

    def _lay_out(self, m, seeds, rows, terms, offset):
        """(equation, exponents, source) of the terms of the relations of
        map m for the seeds `rows`, whose expansion has the monomials
        `terms`; their values start at `offset` (see values)."""
        n, T = self.family.n, len(terms)
        shifts = np.array(terms, dtype=np.int64).reshape(-1, n)
        perm = dict(m.perm)
        image = np.zeros((len(rows), n), dtype=np.int64)
        image[:, list(perm.values())] = seeds[rows][:, list(perm)]
        b = image[:, None, :] - shifts[None, :, :]
        # where the seed comes back, its coefficient is 1 - c_e
        same = (b == seeds[rows][:, None, :]).all(axis=2)
        first = np.where(same.any(axis=1), offset + T + same.argmax(axis=1), offset + 2 * T)
        keep = np.concatenate([np.ones((len(rows), 1), dtype=bool), ~same], axis=1).ravel()
        both = np.concatenate([seeds[rows][:, None, :], b], axis=1).reshape(-1, n)
        source = np.concatenate([first[:, None], np.broadcast_to(offset + np.arange(T), (len(rows), T))],
                                axis=1).ravel()
        return np.repeat(rows, T + 1)[keep], both[keep], source[keep]

    def _forms(self, mi, values, prime):
        """Per denominator j, D_j under map mi at the point: {m: alpha_jm,
        None: beta_j} modulo `prime` (memoized per point)."""
        key = (mi, prime, tuple(sorted(values.items())))
        if key not in self._memo:
            m = self.found[mi]
            names = list(self.family.invariants)
            forms = []
            for j in range(self.family.n):
                form: dict[int | None, int] = {t: modulo(a, prime)
                                               for t, a in enumerate(m.alpha[j]) if a}
                if m.beta[j] != "0":
                    if (mi, j) not in self._beta:
                        self._beta[(mi, j)] = _poly_terms(m.beta[j], names)
                    form[None] = _poly_residue(self._beta[(mi, j)], names, values, prime)
                forms.append({k: v for k, v in form.items() if v})
            self._memo[key] = forms
        return self._memo[key]

    def _expansion(self, mi, powers, values, prime):
        return _expand(self._forms(mi, values, prime), powers, prime)

    def values(self, values: dict[str, int], prime: int) -> np.ndarray:
        """The coefficients of every group at the point `values` (residues
        of the invariants modulo `prime`), as Python ints: per group
        -c_e, then 1 - c_e, then 1."""
        self._memo = {}
        out = []
        for mi, powers, terms in self._groups:
            got = self._expansion(mi, powers, values, prime)
            c = [got.get(e, 0) for e in terms]
            out += [(prime - x) % prime for x in c] + [(1 - x) % prime for x in c] + [1]
        return np.array(out, dtype=object)


def relation_seeds(family: Family, seeds: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
    """(rows, maps): the relations to add for the seed exponents `seeds`,
    one for every seed (row) and every found map (index into find(family))
    whose source is the seed's sector."""
    found = find(family)
    seeds = np.asarray(seeds, dtype=np.int64).reshape(-1, family.n)
    masks = ((seeds[:, :family.nprop] > 0) * (1 << np.arange(family.nprop, dtype=np.int64))).sum(axis=1)
    rows, maps = [], []
    for k, m in enumerate(found):
        hit = np.flatnonzero(masks == m.source)
        rows.append(hit)
        maps.append(np.full(len(hit), k, dtype=np.int64))
    empty = np.zeros(0, dtype=np.int64)
    return np.concatenate(rows + [empty]), np.concatenate(maps + [empty])
