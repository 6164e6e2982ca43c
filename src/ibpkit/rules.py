"""A family's identities, derived once with SymPy and evaluated at points; its zero sectors.

The derivation is told in docs/generator.md.
"""

from __future__ import annotations

import random
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np

from . import cache_folder
from .primes import DEFAULT_PRIME, inverse_mod, is_wide

if TYPE_CHECKING:
    import sympy

    from .families import Family

#: a polynomial's terms, each (exponents, (p, q)) with the exact coefficient p/q
Terms = list[tuple[tuple[int, ...], tuple[int, int]]]
#: a rational function as (numerator terms, denominator terms)
CompiledRational = tuple[Terms, Terms]
#: an identity as compiled: ((i, q), [(shift, [compiled k0, k1, .., kn])])
CompiledIdentity = tuple[tuple[int, int], list[tuple[tuple[int, ...], list[CompiledRational]]]]
#: an identity evaluated at a point: (label, shifts (T, n), forms (T, n + 1)), see evaluate_rules
EvaluatedRule = tuple[tuple[int, int], np.ndarray, np.ndarray]


def compile_rational(expr: sympy.Expr | str, gens: Sequence[sympy.Symbol]) -> CompiledRational:
    """Turn a rational function of gens into (numerator, denominator) term
    lists [(exponents, (p, q))], the exact rational coefficient p/q of each
    monomial, for fast evaluation modulo any prime."""
    import sympy

    num, den = sympy.fraction(sympy.together(sympy.sympify(expr)))
    out: list[Terms] = []
    for part in (num, den):
        poly = sympy.Poly(part, *gens, domain="QQ")
        terms: Terms = []
        for monom, coeff in poly.terms():
            coeff = sympy.Rational(coeff)
            if coeff:
                terms.append((monom, (int(coeff.p), int(coeff.q))))
        out.append(terms)
    return out[0], out[1]


def evaluate_terms(terms: Terms, values: Sequence[int], prime: int = DEFAULT_PRIME) -> int:
    total = 0
    for monom, (num, den) in terms:
        if den % prime == 0:
            raise ValueError("the prime %d divides a denominator of the identities' coefficients"
                             % prime)
        term = num * pow(den, -1, prime) % prime
        for v, e in zip(values, monom):
            if e:
                term = term * pow(v, e, prime) % prime
        total += term
    return total % prime


def _symbols(family):
    import sympy

    names = list(family.loops) + list(family.externals)
    for name in names + list(family.invariants):
        if name == "d" or not name.isidentifier():
            raise ValueError("bad momentum or invariant name %r" % name)
    if len(set(names + list(family.invariants))) != len(names) + len(family.invariants):
        raise ValueError("momentum and invariant names must be distinct")
    moms = [sympy.Symbol(x) for x in names]
    invs = [sympy.Symbol(x) for x in family.invariants]
    return moms, invs, sympy.Symbol("d")


def _parse(text, table):
    import sympy

    try:
        return sympy.sympify(text, locals=table)
    except (sympy.SympifyError, SyntaxError, TypeError) as exc:
        raise ValueError("cannot parse %r" % (text,)) from exc


def _linear_vector(expr, moms):
    """Coefficient vector of a momentum that is linear in moms."""
    import sympy

    expr = sympy.expand(expr)
    vec = [sympy.Rational(expr.coeff(m)) if expr.coeff(m).is_Rational else None for m in moms]
    if any(v is None for v in vec) or sympy.expand(expr - sum(c * m for c, m in zip(vec, moms))) != 0:
        raise ValueError("momentum %s is not a rational linear combination of %s" % (expr, moms))
    return vec


@dataclass
class Symbolic:
    """A family's derivation with SymPy, as expressions."""
    gens: list[sympy.Symbol]              # [d, invariants...] as sympy symbols
    vectors: list[list[sympy.Rational]]   # momentum of each denominator as a coefficient vector
    masses: list[sympy.Expr]              # mass squared of each denominator (sympy)
    products: list[list[sympy.Expr]]      # products[a][b]: scalar product of externals a and b
    # [((i, q), [(shift tuple, [k0, k1..kn] sympy exprs)])]
    identities: list[tuple[tuple[int, int], list[tuple[tuple[int, ...], list[sympy.Expr]]]]]


@dataclass
class Rules:
    """A family's identities and symmetries as plain data, which the
    generators evaluate at points: no SymPy object, so that reading them
    (from the cache folder, or on a worker) needs no SymPy.  The SymPy
    expressions they came from are `symbolic`, derived again when first
    asked for where they were not kept."""
    family: Family        # the Family they were derived for
    ngens: int            # 1 + the number of invariants: d, then the invariants
    compiled: list[CompiledIdentity]  # [((i, q), [(shift tuple, [(numerator, denominator)
                                      #   terms] of k0, k1..kn])]: see compile_rational
    permutations: list[tuple[int, ...]]   # symmetry permutations: b[perm[j]] = a[j]

    @property
    def symbolic(self) -> Symbolic:
        return symbolic(self.family)

    # the symbolic parts by their names, for the code that works with them
    gens = property(lambda self: self.symbolic.gens)
    vectors = property(lambda self: self.symbolic.vectors)
    masses = property(lambda self: self.symbolic.masses)
    products = property(lambda self: self.symbolic.products)
    identities = property(lambda self: self.symbolic.identities)


_T = TypeVar("_T")


def _kept(kind: str, family: Family, derive: Callable[[Family], _T]) -> _T:
    """What the cache folder keeps for (`kind`, `family`), else made with
    derive(family) and kept there for the next process."""
    key = family.key()
    value = cache_folder.load_derived(kind, key)
    if value is None:
        value = derive(family)
        cache_folder.store_derived(kind, key, value)
    return value


def derive(family: Family) -> Rules:
    """The family's plain rules, derived once (family.derived holds them)."""
    held = family.derived
    if held.rules is None:
        held.rules = _kept("rules", family, _derive_both)
    return held.rules


def symbolic(family: Family) -> Symbolic:
    """The SymPy expressions of the family's rules, derived once."""
    held = family.derived
    if held.symbolic is None:
        held.symbolic = _kept("symbolic", family, lambda f: _derive_uncached(f)[1])
    return held.symbolic


def _derive_both(family):
    """The plain rules of `family`; their symbolic form is kept beside them."""
    rules, symbolic = _derive_uncached(family)
    if family.derived.symbolic is None:
        family.derived.symbolic = symbolic
        cache_folder.store_derived("symbolic", family.key(), symbolic)
    return rules


@dataclass
class Kinematics:
    """A family's momenta with SymPy: what the identities and the
    derivatives in the invariants are derived from.  dot(u, v) is the
    scalar product of two momenta given as coefficient vectors over the
    loop momenta then the externals, in the loop scalar products' symbols;
    to_d writes those symbols through the denominators' symbols dsyms
    (D_j = vectors[j]^2 - masses[j]) and the invariants."""
    moms: list[Any]
    invs: list[Any]
    d: Any
    loops: int
    ext: dict[tuple[int, int], Any]
    vectors: list[list[Any]]
    masses: list[Any]
    dsyms: list[Any]
    to_d: dict[Any, Any]
    dot: Callable[[Sequence[Any], Sequence[Any]], Any]


def kinematics(family: Family) -> Kinematics:
    """The Kinematics of `family`; ValueError for a definition that gives
    none (no loop, denominators that are no basis of the scalar products)."""
    import sympy

    moms, invs, d = _symbols(family)
    table = {str(s): s for s in moms + invs}
    L = len(family.loops)
    if L == 0:
        raise ValueError("a family needs at least one loop momentum")
    ext = _external_products(family, table, invs)
    spvars = {(a, b): sympy.Symbol("_sp_%d_%d" % (a, b))
              for a in range(L) for b in range(a, L + len(family.externals))}
    vectors, masses = _denominators(family, table, moms, invs)
    n = len(vectors)
    if n != len(spvars):
        raise ValueError("%d denominators given but %d scalar products involve loop momenta"
                         % (n, len(spvars)))

    def dot(u, v):
        def gram(a, b):
            a, b = min(a, b), max(a, b)
            return spvars[(a, b)] if a < L else ext[(a - L, b - L)]

        nb = len(u)
        return sympy.expand(sum(u[a] * v[b] * gram(a, b)
                                for a in range(nb) if u[a] for b in range(nb) if v[b]))

    # D_j = M sp + c  ->  sp = M^-1 (D - c)
    dsyms = [sympy.Symbol("_D%d" % j) for j in range(n)]
    sps = list(spvars.values())
    dexpr = [dot(v, v) - m for v, m in zip(vectors, masses)]
    M, rhs = sympy.linear_eq_to_matrix([e - D for e, D in zip(dexpr, dsyms)], sps)
    if M.det() == 0:
        raise ValueError("the denominators are not a basis of the loop scalar products")
    to_d = dict(zip(sps, (sympy.expand(x) for x in M.LUsolve(rhs))))
    return Kinematics(moms, invs, d, L, ext, vectors, masses, dsyms, to_d, dot)


def _derive_uncached(family):
    k = kinematics(family)
    moms, invs, d, L, ext = k.moms, k.invs, k.d, k.loops, k.ext
    table = {str(s): s for s in moms + invs}
    vectors, masses, dsyms, to_d, dot = k.vectors, k.masses, k.dsyms, k.to_d, k.dot
    nb = L + len(family.externals)
    identities = [((i, qb), _identity(i, qb, nb, vectors, dot, to_d, dsyms, d))
                  for i in range(L) for qb in range(nb)]
    gens = [d] + invs
    compiled = [(label, [(shift, [compile_rational(x, gens) for x in form]) for shift, form in terms])
                for label, terms in identities]

    permutations = [_symmetry_permutation(family, sub, moms, table, vectors, masses, ext)
                    for sub in family.symmetries]
    E = len(family.externals)
    products = [[ext[(a, b)] for b in range(E)] for a in range(E)]
    return (Rules(family, len(gens), compiled, permutations),
            Symbolic(gens, vectors, masses, products, identities))


def _external_products(family, table, invs):
    """{(a, b): scalar product of externals a and b}, both orders, checked
    to be given for every pair and made of invariants only."""
    ext = {}
    for (a, b), text in family.products.items():
        ia, ib = family.externals.index(a), family.externals.index(b)
        ext[(ia, ib)] = ext[(ib, ia)] = _parse(text, table)
    E = len(family.externals)
    for ia in range(E):
        for ib in range(E):
            if (ia, ib) not in ext:
                raise ValueError("missing scalar product %s.%s"
                                 % (family.externals[ia], family.externals[ib]))
            if ext[(ia, ib)].free_symbols - set(invs):
                raise ValueError("scalar products may only use the invariants")
    return ext


def _denominators(family, table, moms, invs):
    """(momentum vectors, masses squared) of the propagators, then of the
    irreducible numerators (massless)."""
    entries = [(m, mass) for m, mass in family.propagators] + [(m, "0") for m in family.numerators]
    vectors, masses = [], []
    for mom, mass in entries:
        vectors.append(_linear_vector(_parse(mom, table), moms))
        mass = _parse(mass, table)
        if mass.free_symbols - set(invs):
            raise ValueError("mass %s is not made of invariants" % mass)
        masses.append(mass)
    return vectors, masses


def _identity(i, qb, nb, vectors, dot, to_d, dsyms, d):
    """The terms [(shift, form)] of 0 = int d/dk_i . (q prod_j D_j^(-a_j))
    for q the basis momentum qb: form[0] + sum_j form[1 + j] a_j is the
    coefficient of I(a + shift)."""
    import sympy

    n = len(vectors)
    zero = (0,) * n
    q = [1 if b == qb else 0 for b in range(nb)]
    acc: dict[tuple[int, ...], list[Any]] = {}

    def add(shift, slot, value):
        form = acc.setdefault(shift, [sympy.Integer(0)] * (n + 1))
        form[slot] += value

    if qb == i:
        add(zero, 0, d)
    for j in range(n):
        c = vectors[j][i]
        if c == 0:
            continue
        ql = sympy.expand(dot(q, vectors[j]).subs(to_d))
        for m in range(n):
            alpha = ql.coeff(dsyms[m])
            if alpha != 0:
                shift = tuple((1 if x == j else 0) - (1 if x == m else 0) for x in range(n))
                add(shift, 1 + j, -2 * c * alpha)
        beta = ql.subs({D: 0 for D in dsyms})
        if beta != 0:
            add(tuple(1 if x == j else 0 for x in range(n)), 1 + j, -2 * c * beta)
    terms = []
    for shift in sorted(acc):
        form = [sympy.simplify(x) for x in acc[shift]]
        if any(x != 0 for x in form):
            terms.append((shift, form))
    return terms


def _symmetry_permutation(family, sub, moms, table, vectors, masses, ext):
    """Permutation perm with D_j -> D_perm[j] under the relabeling sub."""
    import sympy

    names = list(family.loops) + list(family.externals)
    if set(sub) != set(names):
        raise ValueError("a symmetry must give the image of every momentum %s" % names)
    images = [_linear_vector(_parse(sub[x], table), moms) for x in names]
    L = len(family.loops)
    # the loop momenta must map into loop momenta plus externals invertibly,
    # externals into externals only; invariants must be unchanged
    for b in range(L, len(names)):
        if any(images[b][a] != 0 for a in range(L)):
            raise ValueError("a symmetry may not map external momenta onto loop momenta")
    for ia in range(len(family.externals)):
        for ib in range(len(family.externals)):
            u, v = images[L + ia], images[L + ib]
            value = sum(u[L + x] * v[L + y] * ext[(x, y)]
                        for x in range(len(family.externals)) for y in range(len(family.externals)))
            if sympy.simplify(value - ext[(ia, ib)]) != 0:
                raise ValueError("the symmetry changes the scalar product %s.%s"
                                 % (family.externals[ia], family.externals[ib]))
    perm = []
    for j, vec in enumerate(vectors):
        image = [sum(vec[a] * images[a][b] for a in range(len(names))) for b in range(len(names))]
        found = [m for m, other in enumerate(vectors)
                 if (other == image or other == [-x for x in image])
                 and sympy.simplify(masses[m] - masses[j]) == 0]
        if not found:
            raise ValueError("the symmetry maps denominator %d outside the family" % (j + 1))
        perm.append(found[0])
    nprop = family.nprop
    if sorted(perm) != list(range(len(vectors))) or sorted(perm[:nprop]) != list(range(nprop)):
        raise ValueError("the symmetry does not permute the propagators")
    return tuple(perm)


def zero_sectors(family: Family) -> np.ndarray:
    """Boolean array over sector bitmasks (bit j for propagator j): True
    where the sector is scaleless, so that all its integrals vanish."""
    held = family.derived
    if held.zero is None:
        held.zero = _kept("zero-sectors", family, _zero_sectors_uncached)
    return held.zero


def _zero_sectors_uncached(family):
    import sympy

    rules = family.rules()
    L, E = len(family.loops), len(family.externals)
    nprop = family.nprop
    # generic numerical invariants: the monomial support of U and F is that
    # of the symbolic polynomials with probability one
    rng = random.Random(12345)
    generic = {s: sympy.Integer(rng.randrange(10 ** 6, 10 ** 7)) for s in rules.gens[1:]}
    xs = sympy.symbols("x0:%d" % nprop)
    ext = [[sympy.sympify(rules.products[a][b]).subs(generic) for b in range(E)] for a in range(E)]
    zero = np.zeros(1 << nprop, dtype=bool)
    for mask in range(1 << nprop):
        members = [j for j in range(nprop) if mask >> j & 1]
        A = sympy.zeros(L, L)
        B = [[sympy.Integer(0)] * E for _ in range(L)]   # B[a] as external coefficient vector
        C = sympy.Integer(0)
        for j in members:
            vec = rules.vectors[j]
            loop, outer = vec[:L], vec[L:]
            x = xs[j]
            for a in range(L):
                for b in range(L):
                    A[a, b] += x * loop[a] * loop[b]
                for e in range(E):
                    B[a][e] += x * loop[a] * outer[e]
            C += x * (sum(outer[e] * outer[f] * ext[e][f] for e in range(E) for f in range(E))
                      - rules.masses[j].subs(generic))
        U = sympy.expand(A.det())
        if U == 0:
            zero[mask] = True
            continue
        adj = A.adjugate()
        BAB = sum(adj[a, b] * sum(B[a][e] * B[b][f] * ext[e][f] for e in range(E) for f in range(E))
                  for a in range(L) for b in range(L))
        F = sympy.expand(U * C - BAB)
        G = sympy.Poly(U + F, *[xs[j] for j in members])
        exps = sympy.Matrix([list(m) for m in G.monoms()])
        ones = sympy.ones(exps.rows, 1)
        try:
            exps.gauss_jordan_solve(ones)
            zero[mask] = True
        except ValueError:
            pass
    return zero


def evaluate_rules(family: Family, values: dict[str, int],
                   prime: int = DEFAULT_PRIME) -> list[EvaluatedRule]:
    """Per identity: (shifts array (T, n), forms array (T, n+1)) mod `prime`."""
    rules = family.rules()
    args = [values["d"] % prime] + [values[s] % prime for s in family.invariants]
    out = []
    for label, terms in rules.compiled:
        shifts = np.array([shift for shift, _ in terms], dtype=np.int64).reshape(-1, family.n)
        forms = np.zeros((len(terms), family.n + 1), dtype=object if is_wide(prime) else np.int64)
        for t, (_, form) in enumerate(terms):
            for slot, (num, den) in enumerate(form):
                if not num:
                    continue
                dv = evaluate_terms(den, args, prime)
                if dv == 0:
                    raise ValueError("the point makes an identity coefficient singular")
                forms[t, slot] = evaluate_terms(num, args, prime) * inverse_mod(dv, prime) % prime
        out.append((label, shifts, forms))
    return out
