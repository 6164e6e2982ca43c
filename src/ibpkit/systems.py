"""Laporta systems: the seeds, and the whole system or selected equations at a point.

How a family becomes a system, and how its integrals are numbered, is told
in docs/generator.md.
"""

from __future__ import annotations

import functools
import itertools
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, Union

import numpy as np
from numpy.typing import ArrayLike

from . import symmetries
from .families import Family, label
from .points import ExactPoint, make_point
from .primes import DEFAULT_PRIME, is_wide
from .rules import evaluate_rules, zero_sectors

#: the solver's reduced rows, as LaportaSystem.unreduced and masters take them: the pivot
#: array of an ibpkit Reduction, or the (pivot, row) list of ibp_solver_num.solve_ibps
Rows = Union[np.ndarray, Iterable[tuple[int, Any]]]

if TYPE_CHECKING:
    from .rules import Rules


def dots(exponents: ArrayLike) -> np.ndarray:
    """The number of dots, sum over a_j > 0 of (a_j - 1), of each row of
    `exponents` (or of one exponent vector).

    >>> int(dots((3, 1, 0, -2)))
    2
    """
    a = np.asarray(exponents, dtype=np.int64)
    return np.where(a > 0, a - 1, 0).sum(axis=-1)


def numerator_power(exponents: ArrayLike) -> np.ndarray:
    """The numerator power, sum over a_j < 0 of -a_j, of each row of
    `exponents` (or of one exponent vector).

    >>> int(numerator_power((3, 1, 0, -2)))
    2
    """
    a = np.asarray(exponents, dtype=np.int64)
    return np.where(a < 0, -a, 0).sum(axis=-1)


@functools.lru_cache(maxsize=None)
def _compositions(parts, total):
    """All vectors of `parts` non-negative ints with sum <= total."""
    if parts == 0:
        return np.zeros((1, 0), dtype=np.int64)
    rows: list[Sequence[int]] | None = [
        c for c in itertools.product(range(total + 1), repeat=parts) if sum(c) <= total] \
        if parts <= 3 or total <= 1 else None
    if rows is None:
        rows = []
        for first in range(total + 1):
            rest = _compositions(parts - 1, total - first)
            rows.extend([first] + list(x) for x in rest)
    return np.array(rows, dtype=np.int64).reshape(-1, parts)


def seeds(family: Family, r: int, s: int, zero: np.ndarray | None = None) -> np.ndarray:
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
        dotted = _compositions(len(pos), r)
        nums = _compositions(len(neg), s)
        block = np.zeros((len(dotted) * len(nums), n), dtype=np.int64)
        block[:, pos] = np.repeat(dotted + 1, len(nums), axis=0)
        block[:, neg] = -np.tile(nums, (len(dotted), 1))
        blocks.append(block)
    if not blocks:
        return np.zeros((0, n), dtype=np.int64)
    return np.concatenate(blocks)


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
    point: dict[str, int]
    symmetries: bool
    integrals: np.ndarray
    ptr: np.ndarray
    idx: np.ndarray
    val: np.ndarray
    seeds: np.ndarray
    eq_seed: np.ndarray
    eq_kind: np.ndarray
    prime: int = DEFAULT_PRIME
    #: {exponents: index}, made when index_of is first asked
    lookup: dict[tuple[int, ...], int] | None = field(default=None, repr=False, compare=False)

    @property
    def n_equations(self) -> int:
        return len(self.ptr) - 1

    @property
    def n_integrals(self) -> int:
        return len(self.integrals)

    @property
    def nnz(self) -> int:
        return int(self.ptr[-1])

    def equations(self) -> list[dict[int, int]]:
        """The system as a list of dicts {index: coefficient}."""
        idx, val, ptr = self.idx.tolist(), self.val.tolist(), self.ptr.tolist()
        return [dict(zip(idx[a:b], val[a:b])) for a, b in zip(ptr[:-1], ptr[1:])]

    def exponents(self, index: SupportsIndex) -> tuple[int, ...]:
        return tuple(int(x) for x in self.integrals[index])

    def label(self, index: SupportsIndex) -> str:
        return label(self.exponents(index))

    def index_of(self, exponents: Iterable[int]) -> int:
        """Index of an integral given by its exponents; KeyError if absent."""
        if self.lookup is None:
            self.lookup = {tuple(row): i for i, row in enumerate(self.integrals.tolist())}
        return self.lookup[tuple(exponents)]

    def in_corner(self, r: int | None = None, s: int | None = None) -> np.ndarray:
        """Boolean array over indices: the integral has dots <= r and
        numerator power <= s (default: the seed bounds).  Integrals of zero
        sectors never have an index."""
        r = self.r if r is None else r
        s = self.s if s is None else s
        return (dots(self.integrals) <= r) & (numerator_power(self.integrals) <= s)

    def target_indices(self, targets: Literal["plain", "corner"] | Iterable[Sequence[int]]
                       ) -> list[tuple[str, int | None]]:
        """[(label, index or None)] of a run's targets ("plain", "corner" or
        exponent tuples): None for an integral of a zero sector."""
        if targets == "plain":
            return [(self.label(i), i) for i in self.in_corner(0, 0).nonzero()[0].tolist()]
        if targets == "corner":
            return [(self.label(i), i) for i in self.in_corner(*self.master_corner).nonzero()[0].tolist()]
        zero = zero_sectors(self.family)
        out = []
        for a in targets:
            mask = sum(1 << j for j in range(self.family.nprop) if a[j] > 0)
            out.append((label(a), None if zero[mask] else self.index_of(a)))
        return out

    def unreduced(self, rows: Rows, r: int | None = None, s: int | None = None) -> list[int]:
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
    def master_corner(self) -> tuple[int, int]:
        """(dots, numerator power) bounds within which the seeds reduce every
        integral that is not a master: dots <= r, numerator power <= s - 1
        (or 0 when s is 0).  Integrals on the seeds' top numerator level may
        stay unreduced for lack of seeds one level further up (cutoff
        artifacts), so they are left out."""
        return self.r, max(self.s - 1, 0)

    def masters(self, rows: Rows) -> list[int]:
        """Indices of the master integrals: the integrals of the master corner
        that are no row's pivot (rows as for unreduced)."""
        return self.unreduced(rows, *self.master_corner)


class KeyCode:
    """Integrals encoded as mixed-radix keys, linear in the exponents, so
    that key(seed + shift) = key(seed) + key(shift): exponents from `low`
    to `high` (both included) in each of the family's n places. `what`
    names the bounds in the error when the keys would not fit 62 bits."""

    def __init__(self, n: int, low: int, high: int, what: str) -> None:
        self.bias, self.radix = -low, high - low + 1
        if self.radix ** n >= 2 ** 62:
            raise ValueError("%s too large to encode" % what)
        self.weights = self.radix ** np.arange(n, dtype=np.int64)

    def keys(self, exponents: np.ndarray) -> np.ndarray:
        """The key of every row of `exponents`."""
        return (exponents + self.bias) @ self.weights

    def offsets(self, shifts: np.ndarray) -> np.ndarray:
        """What each row of `shifts` adds to a key."""
        return shifts @ self.weights

    def exponents(self, keys: np.ndarray) -> np.ndarray:
        """The exponent rows of `keys`."""
        return (keys[:, None] // self.weights[None, :]) % self.radix - self.bias


def number_integrals(family: Family, code: KeyCode, parts: Sequence[np.ndarray],
                     zero: np.ndarray) -> tuple[list[np.ndarray], np.ndarray]:
    """Number the integrals of the keys in `parts` (a list of key arrays, in
    `code`) in the order the solver eliminates them (docs/generator.md):
    (ranks, integrals), ranks[k][i] the number of parts[k][i] or -1 for an
    integral of a zero sector (`zero` over sector bitmasks), and integrals
    the exponents of the numbered ones, as int8 rows."""
    uniq, inverse = np.unique(np.concatenate(parts), return_inverse=True)
    n, nprop = family.n, family.nprop
    digits = code.exponents(uniq)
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
    rank = np.full(len(uniq), -1, dtype=np.int64)
    rank[order] = np.arange(len(order))
    ranked = rank[inverse.ravel()]
    ranks = np.split(ranked, np.cumsum([len(p) for p in parts])[:-1])
    return ranks, digits[order].astype(np.int8)


def symmetry_image(seeds: np.ndarray, perm: Sequence[int]) -> np.ndarray:
    """The Laporta seeds mapped by the symmetry permutation `perm`."""
    image = np.zeros_like(seeds)
    image[:, list(perm)] = seeds
    return image


def symmetry_sides(a: np.ndarray, b: np.ndarray
                   ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """For relations I(a) = I(b) between numbered integrals (rank -1 for an
    integral of a zero sector): which relate two distinct integrals, which
    have one side in a zero sector (so that the other vanishes too), and the
    lower and the higher number of each."""
    pair = (a >= 0) & (b >= 0) & (a != b)
    lone = (a >= 0) ^ (b >= 0)
    return pair, lone, np.minimum(a, b), np.maximum(a, b)


def check_bounds(r: int, s: int) -> None:
    """TypeError or ValueError unless the seed bounds r and s are ints in [0, 100]."""
    for name, v in (("r", r), ("s", s)):
        if isinstance(v, bool) or not isinstance(v, int):
            raise TypeError("%s must be an int" % name)
        if not 0 <= v <= 100:
            raise ValueError("%s must lie between 0 and 100" % name)


def build_system(family: Family, r: int, s: int, point: int | ExactPoint = 1, symmetries: bool = False,
                 drop_zero_sectors: bool = True, prime: int = DEFAULT_PRIME) -> LaportaSystem:
    """Generate the Laporta system of `family` for seeds with dots <= r and
    numerator power <= s at `point` (seed or dict, see make_point), with
    coefficients modulo `prime`."""
    check_bounds(r, s)
    values = make_point(family, point, prime)
    zero = zero_sectors(family) if drop_zero_sectors else np.zeros(1 << family.nprop, dtype=bool)
    seed = seeds(family, r, s, zero)
    code = KeyCode(family.n, -(s + 1), r + 2, "seed bounds")
    seed_keys = code.keys(seed)
    rules = evaluate_rules(family, values, prime)
    eq, keys, coef = _identity_terms(seed, seed_keys, rules, code, prime)

    perms = family.rules().permutations if symmetries else []
    moved, images = [], []
    for perm in perms:
        image_keys = code.keys(symmetry_image(seed, perm))
        at = np.flatnonzero(image_keys != seed_keys)
        moved.append(at)
        images.append(image_keys[at])
    # written symmetries stand for the family's; without any, the found ones
    found = _found_relations(family, seed, values, prime, code) \
        if symmetries and not family.symmetries else None
    # seeds and their images get indices even if no identity keeps them
    ranks, integrals = number_integrals(
        family, code, [keys] + ([seed_keys] + images if perms else []) + ([found[2]] if found else []),
        zero)

    term_index = ranks[0]
    keep = term_index >= 0
    eq, term_index, coef = eq[keep], term_index[keep], coef[keep]
    # eq = seed * nid + identity, ascending
    nid = len(rules)
    counts = np.bincount(eq, minlength=len(seed) * nid)
    uniq_eq = np.flatnonzero(counts)
    parts = [(term_index, coef, counts[uniq_eq], uniq_eq // nid, uniq_eq % nid)]
    if perms:
        parts += _symmetry_relations(ranks[1], moved, ranks[2:2 + len(perms)], len(integrals),
                                     coef.dtype, prime)
    if found is not None:
        parts.append(_found_relation_rows(found, ranks[-1], coef.dtype, len(perms)))
    idx, val, counts, eq_seed, eq_kind = (np.concatenate(x) for x in zip(*parts))
    ptr = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts.astype(np.int64), out=ptr[1:])
    return LaportaSystem(
        family=family, r=r, s=s, point=values, symmetries=bool(symmetries),
        integrals=integrals,
        ptr=ptr,
        idx=idx.astype(np.int32),
        val=val.astype(np.uint64 if is_wide(prime) else np.int32),
        seeds=seed,
        eq_seed=eq_seed.astype(np.int32),
        eq_kind=eq_kind.astype(np.int32),
        prime=prime,
    )


def _identity_terms(seed, seed_keys, rules, code, prime):
    """(equation, key, coefficient) of every non-zero term of every identity
    (evaluated rules) at every Laporta seed; the equation of identity e at
    seed k is k * len(rules) + e, ascending."""
    S, nid = len(seed), len(rules)
    tmax = max(len(sh) for _, sh, _ in rules)
    coef = np.zeros((S, nid, tmax), dtype=np.uint64 if is_wide(prime) else np.int64)
    keys = np.zeros((S, nid, tmax), dtype=np.int64)
    for e, (_, shifts, forms) in enumerate(rules):
        T = len(shifts)
        coef[:, e, :T] = _seed_products(seed, forms, prime)
        keys[:, e, :T] = seed_keys[:, None] + code.offsets(shifts)[None, :]
    flat = np.flatnonzero(coef)
    return flat // tmax, keys.ravel()[flat], coef.ravel()[flat]


def _symmetry_relations(seed_rank, moved, image_ranks, n_integrals, dtype, prime):
    """The relations {I(a): 1, I(sigma(a)): prime - 1} of the symmetries,
    each pair once, and {I: 1} for an integral whose image lies in a zero
    sector: two parts (indices, values, counts, Laporta seeds, kinds), the
    pairs and the lone ones. seed_rank is every seed's number, moved[k] the
    seeds that symmetry k moves and image_ranks[k] their images' numbers."""
    pairs, lone, pair_seed, pair_kind, lone_seed, lone_kind = [], [], [], [], [], []
    for k, (at, b) in enumerate(zip(moved, image_ranks)):
        both, one, low, high = symmetry_sides(seed_rank[at], b)
        pairs.append(low[both] * n_integrals + high[both])
        pair_seed.append(at[both])
        pair_kind.append(np.full(both.sum(), -1 - k))
        lone.append(high[one])
        lone_seed.append(at[one])
        lone_kind.append(np.full(one.sum(), -1 - k))
    pair_keys, first = np.unique(np.concatenate(pairs), return_index=True)
    lone_ranks, lone_first = np.unique(np.concatenate(lone), return_index=True)
    pair_part = (np.stack([pair_keys // n_integrals, pair_keys % n_integrals], axis=1).ravel(),
                 np.tile(np.array([1, prime - 1], dtype=dtype), len(pair_keys)),
                 np.full(len(pair_keys), 2), np.concatenate(pair_seed)[first], np.concatenate(pair_kind)[first])
    lone_part = (lone_ranks, np.ones(len(lone_ranks), dtype=dtype), np.ones(len(lone_ranks), dtype=np.int64),
                 np.concatenate(lone_seed)[lone_first], np.concatenate(lone_kind)[lone_first])
    return [pair_part, lone_part]


def _found_relations(family, seed, values, prime, code):
    """The relations of the family's found sector maps for the Laporta
    seeds `seed` at the point `values`: (seed row and map of each relation,
    the keys of their terms, the terms' coefficients and relations)."""
    rows, maps = symmetries.relation_seeds(family, seed)
    relations = symmetries.Relations(family, symmetries.find(family), seed[rows], maps)
    coefficients = relations.values(values, prime)[relations.source]
    return rows, maps, code.keys(relations.exps), coefficients, relations.eq


def _found_relation_rows(found, ranks, dtype, first_kind):
    """The part (indices, values, counts, Laporta seeds, kinds) of the
    relations of _found_relations, given the numbers of their terms'
    integrals (-1 in a zero sector): terms in zero sectors and of
    coefficient 0 left out, relations left empty dropped.  Map k has the
    kind -1 - first_kind - k."""
    rows, maps, _, coefficients, eq = found
    keep = (ranks >= 0) & (coefficients != 0)
    eq, ranks, coefficients = eq[keep], ranks[keep], coefficients[keep]
    order = np.lexsort((ranks, eq))
    eq, ranks, coefficients = eq[order], ranks[order], coefficients[order]
    counts = np.bincount(eq, minlength=len(rows))
    alive = np.flatnonzero(counts)
    return (ranks, np.array(coefficients.tolist(), dtype=dtype), counts[alive], rows[alive],
            -1 - first_kind - maps[alive])


def _selected_relations(family, seeds, found):
    """(rows, Relations) of the chosen equations whose kinds name found
    sector maps (`found` = -1 - nsym - kind >= 0)."""
    rows = np.flatnonzero(found >= 0)
    maps = found[rows] if len(rows) else np.zeros(0, dtype=np.int64)
    return rows, symmetries.Relations(family, symmetries.find(family) if len(rows) else [],
                                      seeds[rows], maps)


def _seed_products(seeds, forms, prime):
    """(forms[:, 0] + seeds @ forms[:, 1:].T) % prime for small exponents
    (below 2**7 in size, a few dozen of them), in NumPy throughout: int64
    below 2**31; above, uint64 residues. There each form is split into
    32-bit halves, whose sums with the exponents stay far below 2**63, and
    hi * 2**32 + lo is taken modulo the prime by 32 modular doublings of hi
    (each below 2**64 since the prime is below 2**63)."""
    if not is_wide(prime):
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


def _symmetry_images(seeds, kinds, permutations, code):
    """(the equations that are symmetry relations, kind by kind, and the keys
    of their seeds' images under each one's permutation)."""
    empty = np.zeros(0, dtype=np.int64)
    sym_rows = [np.flatnonzero(kinds == -1 - j) for j in range(len(permutations))]
    sym_images = [code.keys(symmetry_image(seeds[rows], perm))
                  for rows, perm in zip(sym_rows, permutations)]
    return np.concatenate(sym_rows + [empty]), np.concatenate(sym_images + [empty])


def _with_symmetry_terms(eq, term, source, sym_rows, a, b, offset):
    """(eq, term, source) with the terms of the symmetry relations appended:
    {I(a): 1, I(sigma(a)): prime - 1}, the more complicated integral first;
    {I: 1} when the other side lies in a zero sector. Their coefficients
    follow the identities': 1 at offset, prime - 1 at offset + 1."""
    pair, lone, low, high = symmetry_sides(a, b)
    one, minus_one = offset, offset + 1
    eq = np.concatenate([eq, sym_rows[pair], sym_rows[pair], sym_rows[lone]])
    term = np.concatenate([term, low[pair], high[pair], high[lone]])
    source = np.concatenate([source, np.full(pair.sum(), one), np.full(pair.sum(), minus_one),
                             np.full(lone.sum(), one)])
    return eq, term, source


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

    def __init__(self, family: Family, seeds: ArrayLike, kinds: ArrayLike) -> None:
        seeds, kinds, rules, found = self._checked(family, seeds, kinds)
        self.family, self.seeds, self.kinds = family, seeds, kinds
        # the relations of found sector maps (kinds below -nsym)
        rel_rows, relations = _selected_relations(family, seeds, found)
        E = len(seeds)
        low = int(min(seeds.min(), relations.exps.min(initial=0))) - 1 if E else -1
        high = int(seeds.max()) + 1 if E else 1
        code = KeyCode(family.n, low, high, "seed exponents")
        seed_keys = code.keys(seeds)
        eq, key, source = self._identity_terms(rules, seed_keys, code)
        sym_rows, sym_images = _symmetry_images(seeds, kinds, rules.permutations, code)
        (term, a, b, rel_rank), integrals = number_integrals(
            family, code, [key, seed_keys[sym_rows], sym_images, code.keys(relations.exps)],
            zero_sectors(family))
        alive = term >= 0
        eq, term, source = eq[alive], term[alive], source[alive]
        eq, term, source = _with_symmetry_terms(eq, term, source, sym_rows, a, b,
                                                self._identity_values)
        # the found relations' terms outside zero sectors; their coefficients
        # follow those of the symmetry relations
        alive = rel_rank >= 0
        eq = np.concatenate([eq, rel_rows[relations.eq[alive]]])
        term = np.concatenate([term, rel_rank[alive]])
        source = np.concatenate([source, self._identity_values + 2 + relations.source[alive]])
        self._relations = relations
        self._lay_out(eq, term, source, integrals)
        self.rule_terms = self._rule_terms(rules)

    @staticmethod
    def _checked(family: Family, seeds: ArrayLike, kinds: ArrayLike
                 ) -> tuple[np.ndarray, np.ndarray, Rules, np.ndarray]:
        """(seeds, kinds) as int64 arrays, the family's rules, and per
        equation the number of its found sector relation (negative for the
        others); ValueError for a bad shape or a kind out of range."""
        seeds = np.asarray(seeds, dtype=np.int64)
        kinds = np.asarray(kinds, dtype=np.int64)
        n = family.n
        if seeds.ndim != 2 or seeds.shape[1] != n or kinds.shape != (len(seeds),):
            raise ValueError("seeds must be an (E, %d) array and kinds one kind per seed" % n)
        rules = family.rules()
        nid, nsym = len(rules.compiled), len(rules.permutations)
        found = -1 - nsym - kinds
        nfound = len(symmetries.find(family)) if (found >= 0).any() and not family.symmetries else 0
        if len(kinds) and (kinds.max() >= nid or kinds.min() < -nsym - nfound):
            raise ValueError("kinds must lie between %d and %d" % (-nsym - nfound, nid - 1))
        return seeds, kinds, rules, found

    def _lay_out(self, eq, term, source, integrals):
        """Numbers only the integrals that the equations hold, keeping their
        order, and places every term in the compressed rows."""
        used, term = np.unique(term, return_inverse=True)
        self.integrals = integrals[used]
        order = np.lexsort((term, eq))
        E = len(self.seeds)
        self.ptr = np.zeros(E + 1, dtype=np.int64)
        np.cumsum(np.bincount(eq, minlength=E), out=self.ptr[1:])
        self.idx = term[order].astype(np.int32)
        self._source = source[order]

    def _rule_terms(self, rules):
        """Per term, in the order of idx: the rule term (numbered over all
        the identities' terms, in order) whose form gives its coefficient for
        the equation's seed, or -1 (coefficient 1) or -2 (coefficient -1) in
        a symmetry relation; what the native generator evaluates. None where
        the equations hold relations of found sector maps, whose coefficients
        only their Relations compute."""
        first_term = np.cumsum([0] + [len(terms) for _, terms in rules.compiled])
        tiles = [np.tile(first_term[kind] + np.arange(len(rules.compiled[kind][1])), len(rows))
                 for kind, rows in self._by_kind]
        rule_of = np.concatenate(tiles + [np.array([-1, -2])]).astype(np.int32)
        return None if (self._source >= len(rule_of)).any() else rule_of[self._source]

    def _identity_terms(self, rules, seed_keys, code):
        """The identities' terms, kind by kind, as (equation, key, source):
        source the position of each in the coefficients a point computes.
        Notes the equations of each kind and how many values the identities
        compute."""
        family, seeds, kinds = self.family, self.seeds, self.kinds
        probe = evaluate_rules(family, make_point(family, self._PROBE_SEED, self._PROBE_PRIME),
                               self._PROBE_PRIME)
        self._by_kind = []
        eqs, keys, sources = [], [], []
        offset = 0
        for kind, (_, terms) in enumerate(rules.compiled):
            rows = np.flatnonzero(kinds == kind)
            if not len(rows):
                continue
            shifts = np.array([shift for shift, _ in terms], dtype=np.int64).reshape(-1, family.n)
            self._by_kind.append((kind, rows))
            exps = seeds[rows][:, None, :] + shifts[None, :, :]
            possible = ~(exps[:, :, family.nprop:] > 0).any(axis=2)
            possible &= _seed_products(seeds[rows], probe[kind][2], self._PROBE_PRIME) != 0
            at = np.flatnonzero(possible.ravel())
            eqs.append(np.repeat(rows, len(shifts))[at])
            keys.append((seed_keys[rows][:, None] + code.offsets(shifts)[None, :]).ravel()[at])
            sources.append(offset + at)
            offset += len(rows) * len(shifts)
        self._identity_values = offset
        empty = np.zeros(0, dtype=np.int64)
        return tuple(np.concatenate(x + [empty]) for x in (eqs, keys, sources))

    def values(self, point: int | ExactPoint, prime: int = DEFAULT_PRIME
               ) -> tuple[dict[str, int], np.ndarray]:
        """(point values, coefficients): the values of d and the invariants
        (see make_point) and every term's coefficient modulo `prime`, in the
        order of idx (int32 below 2**31, uint64 above)."""
        values = make_point(self.family, point, prime)
        identities = evaluate_rules(self.family, values, prime)
        parts = [_seed_products(self.seeds[rows], identities[kind][2], prime).ravel()
                 for kind, rows in self._by_kind]
        wide = is_wide(prime)
        parts.append(np.array([1, prime - 1], dtype=np.uint64 if wide else np.int64))
        parts.append(np.array(self._relations.values(values, prime).tolist(),
                              dtype=np.uint64 if wide else np.int64))
        coefficients = np.concatenate(parts)[self._source]
        return values, coefficients.astype(np.uint64 if wide else np.int32)


def build_selected(family: Family, seeds: ArrayLike, kinds: ArrayLike, point: int | ExactPoint = 1,
                   prime: int = DEFAULT_PRIME) -> LaportaSystem:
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
    return LaportaSystem(
        family=family, r=int(dots(seeds).max()) if len(kinds) else 0,
        s=int(numerator_power(seeds).max()) if len(kinds) else 0,
        point=values, symmetries=bool((kinds < 0).any()), integrals=layout.integrals[used], ptr=ptr,
        idx=idx.astype(np.int32), val=coefficients[keep], seeds=seeds,
        eq_seed=np.arange(len(kinds), dtype=np.int32), eq_kind=kinds.astype(np.int32), prime=prime,
    )
