"""Laporta systems of integration-by-parts identities, evaluated modulo 1000003.

A *family* is a set of loop momenta, independent external momenta whose
scalar products are given in terms of kinematic invariants, and a list of
``n`` quadratic denominators: the propagators, followed by irreducible
numerators (ISPs) that complete the basis of scalar products.  An integral of
the family is

    I(a_1, ..., a_n) = int d^dk_1 ... d^dk_L  prod_j D_j^(-a_j),
    D_j = l_j^2 - m_j^2,

with l_j a linear combination of loop and external momenta (Minkowski
square) and m_j^2 zero or an invariant.  ISPs carry no mass and never get a
positive power.

Identities.  For a loop momentum k_i and q running over all loop and
independent external momenta,

    0 = int d/dk_i . ( q prod_j D_j^(-a_j) ).

The family derives these rules once, symbolically: every scalar product
k_i.q is written through the D_j (the D_j being a basis of the scalar
products that involve loop momenta), so that each identity becomes a fixed
list of terms  c(a) * I(a + shift)  whose coefficient c(a) is linear in the
a_j with coefficients that are rational functions of d and the invariants.
At a numerical point those coefficients are evaluated once modulo P; the
identity for a seed a is then plain integer arithmetic, done for all seeds at
once with numpy.

Seeds.  A sector is the set of propagators with positive power.  The seeds
of a system with bounds (r, s) are all a such that

    dots(a)      = sum over a_j > 0 of (a_j - 1)  <= r,
    numerator(a) = sum over a_j < 0 of (-a_j)     <= s,

in every sector that is not zero.  Zero sectors are the scaleless ones, found
with the Lee criterion on the Symanzik polynomials (the sector is zero exactly
when some weight vector w gives sum_j w_j x_j dG/dx_j = G for G = U + F);
their integrals vanish in dimensional regularisation, so no seed is taken in
them and any term of an identity that lands in one is dropped (the same as
adding the equation I = 0 for it).

Masters.  After the reduction, the master integrals are the integrals with
dots <= r and numerator power <= s - 1 (<= 0 when s = 0) that are no row's
pivot.  The seeds' top numerator level is left out: there, some integrals
stay unreduced for lack of seeds one numerator level further up (cutoff
artifacts; in the double box one integral in each of two five-line sectors,
whatever s is), while everything below it is reduced.  With s >= 2 the
double box thus shows its 12 masters (8 with the left-right symmetry),
the double box with one numerator among them.

Numbering.  The solver expresses the smallest index of each equation through
larger ones, so more complicated integrals get smaller indices.  Integrals
are sorted, most complicated first, by

    1. the number of positive indices (more first),
    2. the total positive power sum_{a_j>0} a_j (larger first),
    3. the total numerator power sum_{a_j<0} -a_j (larger first),
    4. the sector bitmask sum_{a_j>0} 2^j (larger first),
    5. the exponent tuple (a_1, ..., a_n), lexicographically larger first,

and numbered 0, 1, 2, ... in that order.  Only integrals that occur in the
system get an index.

Symmetries.  A family may list relabelings of loop and external momenta
that map its denominators onto themselves and leave the invariants unchanged;
each gives the relation I(a) = I(sigma(a)), added as the equation
{I(a): 1, I(sigma(a)): P - 1} for every seed with sigma(a) != a.

Equations are dicts {index: coefficient} with coefficients in [0, P): equal
integrals within an equation are combined, zero coefficients dropped, empty
equations dropped.
"""

from __future__ import annotations

import fractions
import functools
import hashlib
import itertools
import json
import os
import random
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

P = 1000003

#: bump when the generated systems change, so that cached files are rebuilt
FORMAT_VERSION = 1


# ---------------------------------------------------------------------------
# modular helpers


def inverse_mod(x, prime=P):
    """Inverse of x modulo `prime`; ValueError for zero."""
    x %= prime
    if x == 0:
        raise ValueError("division by zero modulo %d" % prime)
    return pow(x, prime - 2, prime)


def _compile_rational(expr, gens):
    """Turn a rational function of gens into (numerator, denominator) term
    lists [(exponents, (p, q))], the exact rational coefficient p/q of each
    monomial, for fast evaluation modulo any prime."""
    import sympy

    num, den = sympy.fraction(sympy.together(sympy.sympify(expr)))
    out = []
    for part in (num, den):
        poly = sympy.Poly(part, *gens, domain="QQ")
        terms = []
        for monom, coeff in poly.terms():
            coeff = sympy.Rational(coeff)
            if coeff:
                terms.append((monom, (int(coeff.p), int(coeff.q))))
        out.append(terms)
    return tuple(out)


def _eval_terms(terms, values, prime=P):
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


# ---------------------------------------------------------------------------
# families


@dataclass
class Family:
    """An integral family, given in plain strings.

    name        -- short name
    loops       -- loop momentum names, e.g. ["k1", "k2"]
    externals   -- independent external momentum names, e.g. ["p1", "p2", "p3"]
    products    -- {(pa, pb): expression in the invariants} for every pair of
                   externals (either order), e.g. {("p1", "p2"): "s/2"}
    invariants  -- names of the kinematic invariants (masses squared included)
    propagators -- [(momentum, mass squared)], e.g. [("k1 + p1", "0")]
    numerators  -- momenta of the irreducible numerators (massless squares)
    symmetries  -- [{name: momentum}] relabelings of loop and external momenta
    """

    name: str
    loops: list
    externals: list
    products: dict
    invariants: list
    propagators: list
    numerators: list = field(default_factory=list)
    symmetries: list = field(default_factory=list)

    @property
    def n(self):
        return len(self.propagators) + len(self.numerators)

    @property
    def nprop(self):
        return len(self.propagators)

    def rules(self):
        """The derived shift rules, computed once per family."""
        return _derive(self)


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
class _Rules:
    gens: list            # [d, invariants...] as sympy symbols
    vectors: list         # momentum of each denominator as a coefficient vector
    masses: list          # mass squared of each denominator (sympy)
    products: list        # products[a][b]: scalar product of externals a and b (sympy)
    identities: list      # [((i, q), [(shift tuple, [k0, k1..kn] sympy exprs)])]
    compiled: list        # same layout with compiled rational functions
    permutations: list    # symmetry permutations: b[perm[j]] = a[j]


# What is derived for a family once per process, by _family_key: its shift
# rules and its zero sectors. Both are plain data (sympy expressions, tuples,
# arrays), so a process that has them can hand them to another one (see
# derived and adopt_derived) instead of letting it derive them again.
_RULES = {}
_ZERO_SECTORS = {}


def _family_key(family):
    return json.dumps(
        [family.name, family.loops, family.externals,
         sorted([list(k), v] for k, v in family.products.items()),
         family.invariants, family.propagators, family.numerators,
         [sorted(s.items()) for s in family.symmetries]],
        sort_keys=True,
    )


def _once(table, family, derive):
    """table's entry for `family`, made with derive(family) the first time."""
    key = _family_key(family)
    value = table.get(key)
    if value is None:
        value = table[key] = derive(family)
    return value


def _derive(family):
    return _once(_RULES, family, _derive_uncached)


def derived(family):
    """What this process has derived for `family` (its rules and zero
    sectors), as a picklable value for adopt_derived; None if not both."""
    key = _family_key(family)
    if key in _RULES and key in _ZERO_SECTORS:
        return key, _RULES[key], _ZERO_SECTORS[key]
    return None


def adopt_derived(value):
    """Take what another process derived (a value of derived) instead of
    deriving it here; the family is named by its whole definition."""
    key, rules, zero = value
    _RULES.setdefault(key, rules)
    _ZERO_SECTORS.setdefault(key, zero)


def _derive_uncached(family):
    import sympy

    moms, invs, d = _symbols(family)
    table = {str(s): s for s in moms + invs}
    L, E = len(family.loops), len(family.externals)
    nb = L + E
    if L == 0:
        raise ValueError("a family needs at least one loop momentum")

    # scalar products of the basis momenta
    ext = {}
    for (a, b), text in family.products.items():
        ia, ib = family.externals.index(a), family.externals.index(b)
        ext[(ia, ib)] = ext[(ib, ia)] = _parse(text, table)
    for ia in range(E):
        for ib in range(E):
            if (ia, ib) not in ext:
                raise ValueError("missing scalar product %s.%s"
                                 % (family.externals[ia], family.externals[ib]))
            if ext[(ia, ib)].free_symbols - set(invs):
                raise ValueError("scalar products may only use the invariants")
    spvars = {}
    for a in range(L):
        for b in range(a, nb):
            spvars[(a, b)] = sympy.Symbol("_sp_%d_%d" % (a, b))

    def gram(a, b):
        if a > b:
            a, b = b, a
        if a < L:
            return spvars[(a, b)]
        return ext[(a - L, b - L)]

    def dot(u, v):
        return sympy.expand(sum(u[a] * v[b] * gram(a, b)
                                for a in range(nb) if u[a] for b in range(nb) if v[b]))

    entries = [(m, mass) for m, mass in family.propagators] + [(m, "0") for m in family.numerators]
    n = len(entries)
    vectors, masses = [], []
    for mom, mass in entries:
        vectors.append(_linear_vector(_parse(mom, table), moms))
        mass = _parse(mass, table)
        if mass.free_symbols - set(invs):
            raise ValueError("mass %s is not made of invariants" % mass)
        masses.append(mass)
    if n != len(spvars):
        raise ValueError("%d denominators given but %d scalar products involve loop momenta"
                         % (n, len(spvars)))

    # D_j = M sp + c  ->  sp = M^-1 (D - c)
    dsyms = [sympy.Symbol("_D%d" % j) for j in range(n)]
    sps = list(spvars.values())
    dexpr = [dot(v, v) - m for v, m in zip(vectors, masses)]
    M, rhs = sympy.linear_eq_to_matrix([e - D for e, D in zip(dexpr, dsyms)], sps)
    if M.det() == 0:
        raise ValueError("the denominators are not a basis of the loop scalar products")
    solution = M.LUsolve(rhs)
    to_d = dict(zip(sps, (sympy.expand(x) for x in solution)))

    identities = []
    zero = (0,) * n
    for i in range(L):
        for qb in range(nb):
            q = [1 if b == qb else 0 for b in range(nb)]
            acc = {}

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
            identities.append(((i, qb), terms))

    gens = [d] + invs
    compiled = [(label, [(shift, [_compile_rational(x, gens) for x in form]) for shift, form in terms])
                for label, terms in identities]

    permutations = [_symmetry_permutation(family, sub, moms, table, vectors, masses, ext)
                    for sub in family.symmetries]
    products = [[ext[(a, b)] for b in range(E)] for a in range(E)]
    return _Rules(gens, vectors, masses, products, identities, compiled, permutations)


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


# ---------------------------------------------------------------------------
# zero sectors


def zero_sectors(family):
    """Boolean array over sector bitmasks (bit j for propagator j): True
    where the sector is scaleless, so that all its integrals vanish."""
    return _once(_ZERO_SECTORS, family, _zero_sectors_uncached)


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


# ---------------------------------------------------------------------------
# numerical points


#: an exact value written as text: an integer or a fraction p/q, q > 0
_RATIONAL_TEXT = re.compile(r"[+-]?[0-9]+(?:/[0-9]+)?")


def point_names(family):
    """The variables of a point of `family`: "d", then its invariants."""
    return ["d"] + list(family.invariants)


def exact_value(name, value):
    """The exact rational `value` of the variable `name` as a Fraction.

    value is an int (NumPy ints too), a Fraction, or a string "5", "-3/7",
    "17/3"; floats and bools are refused (TypeError), as is text of any
    other form or a zero denominator (ValueError), each naming the variable."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("the value of %s must be an int, a Fraction or a string such as "
                        "\"17/3\", not a bool" % name)
    if isinstance(value, (int, np.integer)):
        return fractions.Fraction(int(value))
    if isinstance(value, fractions.Fraction):
        return value
    if isinstance(value, str):
        text = value.strip()
        if not _RATIONAL_TEXT.fullmatch(text):
            raise ValueError("the value of %s is %r: write an integer or a fraction p/q "
                             "such as \"-3/7\"" % (name, value))
        num, _, den = text.partition("/")
        try:
            num, den = int(num), int(den or 1)
        except ValueError as exc:   # more digits than int() reads from text
            raise ValueError("the value of %s cannot be read: %s" % (name, exc)) from None
        if den == 0:
            raise ValueError("the value of %s is %r: its denominator is zero" % (name, value))
        return fractions.Fraction(num, den)
    raise TypeError("the value of %s must be an int, a Fraction or a string such as \"17/3\", "
                    "not %s %r" % (name, type(value).__name__, value))


def exact_point(family, point):
    """{name: Fraction} for a point given as a dict of exact values (see
    exact_value) for "d" and every invariant of `family`, in the family's
    order; ValueError naming the variables that are missing or unknown."""
    if not isinstance(point, dict):
        raise TypeError("a point of exact values must be a dict, not %s" % type(point).__name__)
    names = point_names(family)
    missing = [k for k in names if k not in point]
    unknown = [k for k in point if k not in names]
    if missing or unknown:
        raise ValueError("the point %s; a point of %s gives %s" % (" and ".join(filter(None, [
            "lacks %s" % ", ".join(missing) if missing else "",
            "has unknown variable(s) %s" % ", ".join(map(str, unknown)) if unknown else ""])),
            family.name, ", ".join(names)))
    return {k: exact_value(k, point[k]) for k in names}


def residue(name, value, prime=P):
    """The exact rational `value` of the variable `name` (see exact_value)
    in the field: numerator * denominator^-1 modulo `prime`.  ValueError
    when the prime divides the denominator (of the fraction in lowest
    terms: "7/14" is 1/2)."""
    value = exact_value(name, value)
    if value.denominator % prime == 0:
        raise ValueError("the value of %s is %s, whose denominator vanishes modulo the prime %d"
                         % (name, value, prime))
    return value.numerator * pow(value.denominator, -1, prime) % prime


def make_point(family, point=1, prime=P):
    """Values of d and the invariants modulo `prime`, in the family's order.

    point is an integer seed (values drawn uniformly from [2, prime)) or a
    dict giving "d" and every invariant explicitly as exact rationals: ints,
    Fractions or strings such as "17/3" (see residue)."""
    if isinstance(point, dict):
        return {k: residue(k, v, prime) for k, v in exact_point(family, point).items()}
    if isinstance(point, bool) or not isinstance(point, int):
        raise TypeError("point must be an int seed or a dict of values")
    rng = random.Random(point)
    return {k: rng.randrange(2, prime) for k in point_names(family)}


def parse_point(text):
    """A point given on the command line: an int seed ("7") or a JSON object
    of exact values ('{"d": "17/3", "s": 1, "t": "-3/7"}'), read as a dict
    whose values make_point checks.  ValueError saying what is wrong with
    the text (a variable given twice included)."""
    text = text.strip()
    if re.fullmatch(r"[+-]?[0-9]+", text):
        return int(text)

    def no_repeats(pairs):
        names = [k for k, _ in pairs]
        twice = sorted({k for k in names if names.count(k) > 1})
        if twice:
            raise ValueError("the point gives %s more than once" % ", ".join(twice))
        return dict(pairs)

    try:
        point = json.loads(text, object_pairs_hook=no_repeats)
    except json.JSONDecodeError as exc:
        raise ValueError("the point %r is neither an int seed nor a JSON object: %s"
                         % (text, exc)) from None
    if not isinstance(point, dict):
        raise ValueError("the point %r is neither an int seed nor a JSON object" % text)
    return point


def _wide(prime):
    """Whether residues modulo `prime` are too wide for int64 arithmetic:
    products of a seed's exponents (below 2**8 in size, at most 16 of them)
    with residues of 31 bits still fit int64, those of larger primes do not.
    Wide identity coefficients are Python ints, and the generated equations'
    coefficients uint64 (see _seed_products)."""
    return prime >= 2**31


def evaluate_rules(family, values, prime=P):
    """Per identity: (shifts array (T, n), forms array (T, n+1)) mod `prime`."""
    rules = family.rules()
    args = [values["d"] % prime] + [values[s] % prime for s in family.invariants]
    out = []
    for label, terms in rules.compiled:
        shifts = np.array([shift for shift, _ in terms], dtype=np.int64).reshape(-1, family.n)
        forms = np.zeros((len(terms), family.n + 1), dtype=object if _wide(prime) else np.int64)
        for t, (_, form) in enumerate(terms):
            for slot, (num, den) in enumerate(form):
                if not num:
                    continue
                dv = _eval_terms(den, args, prime)
                if dv == 0:
                    raise ValueError("the point makes an identity coefficient singular")
                forms[t, slot] = _eval_terms(num, args, prime) * inverse_mod(dv, prime) % prime
        out.append((label, shifts, forms))
    return out


# ---------------------------------------------------------------------------
# seeds


@functools.lru_cache(maxsize=None)
def _compositions(parts, total):
    """All vectors of `parts` non-negative ints with sum <= total."""
    if parts == 0:
        return np.zeros((1, 0), dtype=np.int64)
    rows = [c for c in itertools.product(range(total + 1), repeat=parts) if sum(c) <= total] \
        if parts <= 3 or total <= 1 else None
    if rows is None:
        rows = []
        for first in range(total + 1):
            rest = _compositions(parts - 1, total - first)
            rows.extend([first] + list(x) for x in rest)
    return np.array(rows, dtype=np.int64).reshape(-1, parts)


def seeds(family, r, s, zero=None):
    """Seed exponents (S, n) for dots <= r, numerator power <= s, in every
    sector that is not zero (pass zero=False-array to seed them all)."""
    n, nprop = family.n, family.nprop
    if zero is None:
        zero = zero_sectors(family)
    blocks = []
    for mask in range(1, 1 << nprop):
        if zero[mask]:
            continue
        pos = [j for j in range(nprop) if mask >> j & 1]
        neg = [j for j in range(n) if j not in pos]
        dots = _compositions(len(pos), r)
        nums = _compositions(len(neg), s)
        block = np.zeros((len(dots) * len(nums), n), dtype=np.int64)
        block[:, pos] = np.repeat(dots + 1, len(nums), axis=0)
        block[:, neg] = -np.tile(nums, (len(dots), 1))
        blocks.append(block)
    if not blocks:
        return np.zeros((0, n), dtype=np.int64)
    return np.concatenate(blocks)


# ---------------------------------------------------------------------------
# the system


@dataclass
class LaportaSystem:
    """A generated system in compressed row form.

    Equation e has the integrals idx[ptr[e]:ptr[e+1]] with coefficients
    val[ptr[e]:ptr[e+1]]; integrals[i] is the exponent tuple of index i.
    eq_seed[e] is the seed row of equation e and eq_kind[e] its identity
    (position in family.rules().identities; -1 - k for symmetry k).
    Coefficients are residues modulo `prime`: int32 below 2**31, uint64
    above."""

    family: Family
    r: int
    s: int
    point: dict
    symmetries: bool
    integrals: np.ndarray
    ptr: np.ndarray
    idx: np.ndarray
    val: np.ndarray
    seeds: np.ndarray
    eq_seed: np.ndarray
    eq_kind: np.ndarray
    prime: int = P

    @property
    def n_equations(self):
        return len(self.ptr) - 1

    @property
    def n_integrals(self):
        return len(self.integrals)

    @property
    def nnz(self):
        return int(self.ptr[-1])

    def equations(self):
        """The system as a list of dicts {index: coefficient}."""
        idx, val, ptr = self.idx.tolist(), self.val.tolist(), self.ptr.tolist()
        return [dict(zip(idx[a:b], val[a:b])) for a, b in zip(ptr[:-1], ptr[1:])]

    def exponents(self, index):
        return tuple(int(x) for x in self.integrals[index])

    def label(self, index):
        return "I(%s)" % ",".join(str(x) for x in self.exponents(index))

    def index_of(self, exponents):
        """Index of an integral given by its exponents; KeyError if absent."""
        table = self.__dict__.get("_lookup")
        if table is None:
            table = {tuple(row): i for i, row in enumerate(self.integrals.tolist())}
            self.__dict__["_lookup"] = table
        return table[tuple(exponents)]

    def in_corner(self, r=None, s=None):
        """Boolean array over indices: the integral has dots <= r and
        numerator power <= s (default: the seed bounds).  Integrals of zero
        sectors never have an index."""
        r = self.r if r is None else r
        s = self.s if s is None else s
        a = self.integrals.astype(np.int64)
        dots = np.where(a > 0, a - 1, 0).sum(axis=1)
        num = np.where(a < 0, -a, 0).sum(axis=1)
        return (dots <= r) & (num <= s)

    def unreduced(self, rows, r=None, s=None):
        """Indices of the integrals within (r, s) (default: the seed bounds)
        that are no row's pivot, given the solver's pivots: the pivot array
        of an ibpkit Reduction, or the (pivot, row) list of solve_ibps."""
        pivots = np.zeros(self.n_integrals, dtype=bool)
        if isinstance(rows, np.ndarray):
            pivots[rows] = True
        else:
            for pivot, _ in rows:
                pivots[pivot] = True
        return [int(i) for i in np.flatnonzero(self.in_corner(r, s) & ~pivots)]

    @property
    def master_corner(self):
        """(dots, numerator power) bounds within which the seeds reduce every
        integral that is not a master: dots <= r, numerator power <= s - 1
        (or 0 when s is 0).  Integrals on the seeds' top numerator level may
        stay unreduced for lack of seeds one level further up (cutoff
        artifacts), so they are left out."""
        return self.r, max(self.s - 1, 0)

    def masters(self, rows):
        """Indices of the master integrals: the integrals of the master corner
        that are no row's pivot (rows as for unreduced)."""
        return self.unreduced(rows, *self.master_corner)


def _number_integrals(family, keys, weights, radix, bias, zero):
    """Number the integrals of the distinct ascending `keys` in the order the
    solver eliminates them (see the module's docstring): (rank, integrals),
    rank[k] the number of keys[k] or -1 for a zero sector's integral, and
    integrals the exponents of the numbered ones, as int8 rows."""
    n, nprop = family.n, family.nprop
    digits = (keys[:, None] // weights[None, :]) % radix - bias
    positive = digits[:, :nprop] > 0
    masks = (positive * (1 << np.arange(nprop, dtype=np.int64))).sum(axis=1)
    alive = ~zero[masks]
    # ISPs never receive a positive power: their terms carry the factor a_j
    assert not (digits[:, nprop:] > 0).any()

    pos = np.where(digits > 0, digits, 0)
    npos = (digits > 0).sum(axis=1)
    num = np.where(digits < 0, -digits, 0).sum(axis=1)
    order_keys = [-digits[:, j] for j in reversed(range(n))] + [-masks, -num, -pos.sum(axis=1), -npos]
    order = np.lexsort(order_keys)
    order = order[alive[order]]
    rank = np.full(len(keys), -1, dtype=np.int64)
    rank[order] = np.arange(len(order))
    return rank, digits[order].astype(np.int8)


def check_bounds(r, s):
    """TypeError or ValueError unless the seed bounds r and s are ints in [0, 100]."""
    for name, v in (("r", r), ("s", s)):
        if isinstance(v, bool) or not isinstance(v, int):
            raise TypeError("%s must be an int" % name)
        if not 0 <= v <= 100:
            raise ValueError("%s must lie between 0 and 100" % name)


def build_system(family, r, s, point=1, symmetries=False, drop_zero_sectors=True, prime=P):
    """Generate the Laporta system of `family` for seeds with dots <= r and
    numerator power <= s at `point` (seed or dict, see make_point), with
    coefficients modulo `prime`."""
    check_bounds(r, s)
    values = make_point(family, point, prime)
    rules = evaluate_rules(family, values, prime)
    n, nprop = family.n, family.nprop
    zero = zero_sectors(family) if drop_zero_sectors else np.zeros(1 << nprop, dtype=bool)
    seed = seeds(family, r, s, zero)
    S = len(seed)

    # integrals are encoded as mixed-radix keys, linear in the exponents, so
    # that key(seed + shift) = key(seed) + key(shift)
    bias, radix = s + 1, r + s + 4
    if radix ** n >= 2 ** 62:
        raise ValueError("seed bounds too large to encode")
    weights = radix ** np.arange(n, dtype=np.int64)
    seed_keys = (seed + bias) @ weights

    nid = len(rules)
    tmax = max(len(sh) for _, sh, _ in rules)
    wide = _wide(prime)
    coef = np.zeros((S, nid, tmax), dtype=np.uint64 if wide else np.int64)
    keys = np.zeros((S, nid, tmax), dtype=np.int64)
    for e, (_, shifts, forms) in enumerate(rules):
        T = len(shifts)
        coef[:, e, :T] = _seed_products(seed, forms, prime)
        keys[:, e, :T] = seed_keys[:, None] + (shifts @ weights)[None, :]
    flat = np.flatnonzero(coef)
    eq = flat // tmax
    keys = keys.ravel()[flat]
    coef = coef.ravel()[flat]

    perms = family.rules().permutations if symmetries else []
    sym_pairs = []
    for k, perm in enumerate(perms):
        image = np.zeros_like(seed)
        image[:, list(perm)] = seed
        image_keys = (image + bias) @ weights
        moved = np.flatnonzero(image_keys != seed_keys)
        sym_pairs.append((k, moved, image_keys[moved]))
    # seeds and their images get indices even if no identity keeps them
    extra = [seed_keys] + [ik for _, _, ik in sym_pairs] if perms else []

    uniq, inverse = np.unique(np.concatenate([keys] + extra), return_inverse=True)
    inverse = inverse.ravel()
    rank, integrals = _number_integrals(family, uniq, weights, radix, bias, zero)

    term_index = rank[inverse[:len(keys)]]
    keep = term_index >= 0
    eq, term_index, coef = eq[keep], term_index[keep], coef[keep]
    # eq = seed * nid + identity, ascending
    parts_idx, parts_val, parts_seed, parts_kind = [term_index], [coef], [], []
    counts = np.bincount(eq, minlength=S * nid)
    uniq_eq = np.flatnonzero(counts)
    counts = counts[uniq_eq]
    parts_seed.append(uniq_eq // nid)
    parts_kind.append(uniq_eq % nid)
    all_counts = [counts]

    # symmetry relations {I(a): 1, I(sigma(a)): prime - 1}, each pair once
    offset = len(keys) + S
    seed_rank = rank[inverse[len(keys):len(keys) + S]] if perms else None
    pairs, lone, pair_seed, pair_kind, lone_seed, lone_kind = [], [], [], [], [], []
    for k, moved, _ in sym_pairs:
        a = seed_rank[moved]
        b = rank[inverse[offset:offset + len(moved)]]
        offset += len(moved)
        both = (a >= 0) & (b >= 0) & (a != b)
        pairs.append(np.minimum(a, b)[both] * len(integrals) + np.maximum(a, b)[both])
        pair_seed.append(moved[both])
        pair_kind.append(np.full(both.sum(), -1 - k))
        # a relation with one zero-sector side says the other is zero too
        one = (a >= 0) ^ (b >= 0)
        lone.append(np.maximum(a, b)[one])
        lone_seed.append(moved[one])
        lone_kind.append(np.full(one.sum(), -1 - k))
    if perms:
        pairs, first = np.unique(np.concatenate(pairs), return_index=True)
        lone, lone_first = np.unique(np.concatenate(lone), return_index=True)
        parts_idx += [np.stack([pairs // len(integrals), pairs % len(integrals)], axis=1).ravel(), lone]
        parts_val += [np.tile(np.array([1, prime - 1], dtype=coef.dtype), len(pairs)),
                      np.ones(len(lone), dtype=coef.dtype)]
        all_counts += [np.full(len(pairs), 2), np.ones(len(lone), dtype=np.int64)]
        parts_seed += [np.concatenate(pair_seed)[first], np.concatenate(lone_seed)[lone_first]]
        parts_kind += [np.concatenate(pair_kind)[first], np.concatenate(lone_kind)[lone_first]]

    counts = np.concatenate(all_counts).astype(np.int64)
    ptr = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=ptr[1:])
    return LaportaSystem(
        family=family, r=r, s=s, point=values, symmetries=bool(symmetries),
        integrals=integrals,
        ptr=ptr,
        idx=np.concatenate(parts_idx).astype(np.int32),
        val=np.concatenate(parts_val).astype(np.uint64 if wide else np.int32),
        seeds=seed,
        eq_seed=np.concatenate(parts_seed).astype(np.int32),
        eq_kind=np.concatenate(parts_kind).astype(np.int32),
        prime=prime,
    )


def _seed_products(seeds, forms, prime):
    """(forms[:, 0] + seeds @ forms[:, 1:].T) % prime for small exponents
    (below 2**7 in size, a few dozen of them), in NumPy throughout: int64
    below 2**31; above, uint64 residues. There each form is split into
    32-bit halves, whose sums with the exponents stay far below 2**63, and
    hi * 2**32 + lo is taken modulo the prime by 32 modular doublings of hi
    (each below 2**64 since the prime is below 2**63)."""
    if not _wide(prime):
        return (forms[:, 0][None, :] + seeds @ forms[:, 1:].T) % prime
    forms = np.asarray(forms).astype(np.uint64)
    lo = (forms & np.uint64(0xFFFFFFFF)).astype(np.int64)
    hi = (forms >> np.uint64(32)).astype(np.int64)
    sum_lo = seeds @ lo[:, 1:].T + lo[:, 0][None, :]
    sum_hi = seeds @ hi[:, 1:].T + hi[:, 0][None, :]
    p, zero = np.uint64(prime), np.uint64(0)
    x = (sum_hi % prime).astype(np.uint64)
    for _ in range(32):
        x <<= np.uint64(1)
        x -= np.where(x >= p, p, zero)
    x += (sum_lo % prime).astype(np.uint64)
    x -= np.where(x >= p, p, zero)
    return x


class SelectedEquations:
    """Chosen equations of a Laporta system, laid out once and evaluated at
    any point: equation k is the identity kinds[k] >= 0 of family.rules()
    for the seed exponents seeds[k], or for kinds[k] = -1 - j the relation
    of symmetry j, as build_system makes them (LaportaSystem.eq_seed and
    eq_kind name them).

    Which integrals the equations hold does not depend on the point, so
    their numbering (that of build_system, over these integrals alone) and
    the place of every term in the compressed rows are fixed here; a point
    only computes the coefficients.  A term whose coefficient vanishes at a
    point is kept as an explicit 0 (the solver drops it), so that every
    point has the same layout.  Terms that are never non-zero are left out:
    an integral of a zero sector, and a term whose coefficient, a rational
    function of d and the invariants, vanishes identically for its seed
    (most often the factor a_j of an index a_j = 0).  The latter are found
    at a random point modulo a 61-bit prime, where a coefficient that is not
    identically zero vanishes with a probability below 1e-15."""

    # the point and prime at which identically vanishing coefficients are found
    _PROBE_PRIME = 2**61 - 1
    _PROBE_SEED = 0x1B9

    def __init__(self, family, seeds, kinds):
        seeds = np.asarray(seeds, dtype=np.int64)
        kinds = np.asarray(kinds, dtype=np.int64)
        n, nprop = family.n, family.nprop
        if seeds.ndim != 2 or seeds.shape[1] != n or kinds.shape != (len(seeds),):
            raise ValueError("seeds must be an (E, %d) array and kinds one kind per seed" % n)
        rules = family.rules()
        nid, nsym = len(rules.compiled), len(rules.permutations)
        if len(kinds) and (kinds.max() >= nid or kinds.min() < -nsym):
            raise ValueError("kinds must lie between %d and %d" % (-nsym, nid - 1))
        self.family, self.seeds, self.kinds = family, seeds, kinds
        E = len(seeds)
        lo = int(seeds.min()) - 1 if E else -1
        hi = int(seeds.max()) + 1 if E else 1
        bias, radix = -lo, hi - lo + 1
        if radix ** n >= 2 ** 62:
            raise ValueError("seed exponents too large to encode")
        weights = radix ** np.arange(n, dtype=np.int64)
        seed_keys = (seeds + bias) @ weights

        # the identities' terms, kind by kind, as (equation, key) with the
        # position of each in the coefficients a point computes
        probe = evaluate_rules(family, make_point(family, self._PROBE_SEED, self._PROBE_PRIME),
                               self._PROBE_PRIME)
        self._by_kind = []
        eqs, keys, sources = [], [], []
        offset = 0
        for kind, (_, terms) in enumerate(rules.compiled):
            rows = np.flatnonzero(kinds == kind)
            if not len(rows):
                continue
            shifts = np.array([shift for shift, _ in terms], dtype=np.int64).reshape(-1, n)
            self._by_kind.append((kind, rows))
            exps = seeds[rows][:, None, :] + shifts[None, :, :]
            possible = ~(exps[:, :, nprop:] > 0).any(axis=2)
            possible &= _seed_products(seeds[rows], probe[kind][2], self._PROBE_PRIME) != 0
            at = np.flatnonzero(possible.ravel())
            eqs.append(np.repeat(rows, len(shifts))[at])
            keys.append((seed_keys[rows][:, None] + (shifts @ weights)[None, :]).ravel()[at])
            sources.append(offset + at)
            offset += len(rows) * len(shifts)
        self._identity_values = offset
        sym_rows, sym_images = [], []
        for j, perm in enumerate(rules.permutations):
            rows = np.flatnonzero(kinds == -1 - j)
            image = np.zeros_like(seeds[rows])
            image[:, list(perm)] = seeds[rows]
            sym_rows.append(rows)
            sym_images.append((image + bias) @ weights)
        empty = np.zeros(0, dtype=np.int64)
        eq, key, source = (np.concatenate(x + [empty]) for x in (eqs, keys, sources))
        sym_rows = np.concatenate(sym_rows + [empty])
        sym_images = np.concatenate(sym_images + [empty])

        uniq, inverse = np.unique(np.concatenate([key, seed_keys[sym_rows], sym_images]), return_inverse=True)
        rank, integrals = _number_integrals(family, uniq, weights, radix, bias, zero_sectors(family))
        ranked = rank[inverse.ravel()]
        term = ranked[:len(key)]
        alive = term >= 0
        eq, term, source = eq[alive], term[alive], source[alive]
        # a symmetry relation {I(a): 1, I(sigma(a)): prime - 1}, the more
        # complicated integral first; {I: 1} when the other side lies in a zero
        # sector. Their coefficients follow the identities': 1 at offset,
        # prime - 1 at offset + 1.
        a = ranked[len(key):len(key) + len(sym_rows)]
        b = ranked[len(key) + len(sym_rows):]
        pair = (a >= 0) & (b >= 0) & (a != b)
        lone = (a >= 0) ^ (b >= 0)
        one, minus_one = offset, offset + 1
        eq = np.concatenate([eq, sym_rows[pair], sym_rows[pair], sym_rows[lone]])
        term = np.concatenate([term, np.minimum(a, b)[pair], np.maximum(a, b)[pair], np.maximum(a, b)[lone]])
        source = np.concatenate([source, np.full(pair.sum(), one), np.full(pair.sum(), minus_one),
                                 np.full(lone.sum(), one)])
        # number only the integrals that the equations hold, keeping their order
        used, term = np.unique(term, return_inverse=True)
        self.integrals = integrals[used]
        order = np.lexsort((term, eq))
        self.ptr = np.zeros(E + 1, dtype=np.int64)
        np.cumsum(np.bincount(eq, minlength=E), out=self.ptr[1:])
        self.idx = term[order].astype(np.int32)
        self._source = source[order]

    def values(self, point, prime=P):
        """(point values, coefficients): the values of d and the invariants
        (see make_point) and every term's coefficient modulo `prime`, in the
        order of idx (int32 below 2**31, uint64 above)."""
        values = make_point(self.family, point, prime)
        identities = evaluate_rules(self.family, values, prime)
        parts = [_seed_products(self.seeds[rows], identities[kind][2], prime).ravel()
                 for kind, rows in self._by_kind]
        wide = _wide(prime)
        parts.append(np.array([1, prime - 1], dtype=np.uint64 if wide else np.int64))
        coefficients = np.concatenate(parts)[self._source]
        return values, coefficients.astype(np.uint64 if wide else np.int32)


def build_selected(family, seeds, kinds, point=1, prime=P):
    """The equations (seeds[k], kinds[k]) of a Laporta system alone, in that
    order, at `point` modulo `prime` (see SelectedEquations): a
    LaportaSystem whose integrals are those the equations hold, numbered in
    the order build_system numbers them.  An equation all of whose terms
    vanish at this point stays, empty; r and s are those the seeds span."""
    layout = SelectedEquations(family, seeds, kinds)
    values, coefficients = layout.values(point, prime)
    keep = coefficients != 0
    used, idx = np.unique(layout.idx[keep], return_inverse=True)
    rows = np.repeat(np.arange(len(layout.kinds)), np.diff(layout.ptr))
    counts = np.bincount(rows[keep], minlength=len(layout.kinds))
    ptr = np.zeros(len(layout.kinds) + 1, dtype=np.int64)
    np.cumsum(counts, out=ptr[1:])
    seeds, kinds = layout.seeds, layout.kinds
    dots = np.where(seeds > 0, seeds - 1, 0).sum(axis=1)
    num = np.where(seeds < 0, -seeds, 0).sum(axis=1)
    return LaportaSystem(
        family=family, r=int(dots.max()) if len(kinds) else 0, s=int(num.max()) if len(kinds) else 0,
        point=values, symmetries=bool((kinds < 0).any()), integrals=layout.integrals[used], ptr=ptr,
        idx=idx.astype(np.int32), val=coefficients[keep], seeds=seeds,
        eq_seed=np.arange(len(kinds), dtype=np.int32), eq_kind=kinds.astype(np.int32), prime=prime,
    )


# ---------------------------------------------------------------------------
# shipped families


def _box_products(p=("p1", "p2", "p3")):
    # massless legs, p4 = -p1-p2-p3, s = (p1+p2)^2, t = (p2+p3)^2, u = -s-t
    a, b, c = p
    return {(a, a): "0", (b, b): "0", (c, c): "0",
            (a, b): "s/2", (b, c): "t/2", (a, c): "(-s-t)/2"}


FAMILIES = {
    # one-loop massive tadpole
    "tadpole": Family(
        name="tadpole", loops=["k"], externals=[], products={}, invariants=["msq"],
        propagators=[("k", "msq")]),
    # one-loop massless bubble, p^2 = s
    "bubble0": Family(
        name="bubble0", loops=["k"], externals=["p"], products={("p", "p"): "s"},
        invariants=["s"], propagators=[("k", "0"), ("k + p", "0")],
        symmetries=[{"k": "-k - p", "p": "p"}]),
    # one-loop bubble with two equal masses, p^2 = s
    "bubble": Family(
        name="bubble", loops=["k"], externals=["p"], products={("p", "p"): "s"},
        invariants=["s", "msq"], propagators=[("k", "msq"), ("k + p", "msq")],
        symmetries=[{"k": "-k - p", "p": "p"}]),
    # one-loop massless box
    "box": Family(
        name="box", loops=["k"], externals=["p1", "p2", "p3"], products=_box_products(),
        invariants=["s", "t"],
        propagators=[("k", "0"), ("k + p1", "0"), ("k + p1 + p2", "0"), ("k + p1 + p2 + p3", "0")],
        # reflection p1 <-> p2, p3 <-> p4 keeps s and t
        symmetries=[{"k": "-k - p1 - p2", "p1": "p2", "p2": "p1", "p3": "-p1 - p2 - p3"}]),
    # two-loop massless planar double box: k1 runs through the left loop (legs
    # p1, p2), k2 through the right one (legs p3, p4 = -p1-p2-p3)
    "dbox": Family(
        name="dbox", loops=["k1", "k2"], externals=["p1", "p2", "p3"], products=_box_products(),
        invariants=["s", "t"],
        propagators=[("k1", "0"), ("k1 + p1", "0"), ("k1 + p1 + p2", "0"),
                     ("k2 - p1 - p2", "0"), ("k2 - p1 - p2 - p3", "0"), ("k2", "0"),
                     ("k1 + k2", "0")],
        numerators=["k1 - p1 - p2 - p3", "k2 + p1"],
        # left-right: k1 <-> k2, p1 <-> p4, p2 <-> p3
        symmetries=[{"k1": "k2", "k2": "k1", "p1": "-p1 - p2 - p3", "p2": "p3", "p3": "p2"}]),
}


def get_family(name):
    try:
        return FAMILIES[name]
    except KeyError:
        raise ValueError("unknown family %r; known: %s" % (name, ", ".join(FAMILIES))) from None


# ---------------------------------------------------------------------------
# loader with an optional on-disk cache


def cache_dir():
    """Folder of cached systems: $LAPORTA_CACHE, else laporta/ in
    $XDG_CACHE_HOME (default ~/.cache/ibpkit)."""
    env = os.environ.get("LAPORTA_CACHE")
    if env:
        return Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "ibpkit" / "laporta"


_ARRAYS = ("integrals", "ptr", "idx", "val", "seeds", "eq_seed", "eq_kind")


def load_system(family, r, s, point=1, symmetries=False, cache=False, prime=P):
    """build_system, reading and writing the cache folder when cache is true."""
    if isinstance(family, str):
        family = get_family(family)
    if not cache:
        return build_system(family, r, s, point, symmetries, prime=prime)
    values = make_point(family, point, prime)
    tag = hashlib.sha1(json.dumps([FORMAT_VERSION, _family_key(family), r, s,
                                   sorted(values.items()), bool(symmetries), prime]).encode()).hexdigest()[:16]
    path = cache_dir() / ("%s_r%d_s%d_%s.npz" % (family.name, r, s, tag))
    if path.exists():
        with np.load(path) as data:
            arrays = {k: data[k] for k in _ARRAYS}
        return LaportaSystem(family=family, r=r, s=s, point=values,
                             symmetries=bool(symmetries), prime=prime, **arrays)
    system = build_system(family, r, s, values, symmetries, prime=prime)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, **{k: getattr(system, k) for k in _ARRAYS})
    os.replace(tmp, path)
    return system


def generate(family, r, s, point=1, symmetries=False, cache=False, prime=P):
    """(equations as a list of dicts, LaportaSystem) for the solver."""
    system = load_system(family, r, s, point, symmetries, cache, prime)
    return system.equations(), system


def check_prime(prime):
    """`prime` as an int, or ValueError (TypeError for a non-integer) unless
    it is a prime 2 < p < 2**63, the primes ibpkit.solve reduces modulo."""
    import ibpkit

    return ibpkit.check_prime(prime)


def prime_argument(text):
    """argparse type of --prime: a checked prime, or a usage error naming
    what is wrong (argparse then exits with code 2)."""
    import argparse

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not an integer" % text) from None
    try:
        return check_prime(value)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_prime_argument(parser):
    """The --prime option of the example scripts."""
    parser.add_argument("--prime", type=prime_argument, default=P, metavar="P",
                        help="reduce modulo the prime P, 2 < P < 2**63 (default %d)" % P)


def add_system_arguments(parser):
    """The command-line options that choose a family's system: the family and the
    seed bounds --r and --s, and --symmetries."""
    parser.add_argument("family", choices=sorted(FAMILIES))
    parser.add_argument("--r", type=int, default=1, help="largest total number of dots (default 1)")
    parser.add_argument("--s", type=int, default=2, help="largest total numerator power (default 2)")
    parser.add_argument("--symmetries", action="store_true",
                        help="add the relations I(a) = I(sigma(a)) of the family's symmetries")
