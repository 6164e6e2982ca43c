"""Runs: the settings that every point of a scan or a reconstruction shares, and a point's record."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, replace
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Literal, Union, cast

from . import expressions as expression_items
from . import targets as target_items
from .expressions import Expression, ExpressionItem
from .families import Derived, Family, get_family, label
from .points import ExactPoint, exact_point, make_point, point_names
from .primes import DEFAULT_PRIME, check_prime, inverse_mod
from .systems import LaportaSystem, check_bounds, dots, numerator_power

if TYPE_CHECKING:
    from . import Reduction

TARGET_SETS = ("plain", "corner")

#: a run's targets: a set by its name, or the exponent tuples of the integrals
Targets = Union[Literal["plain", "corner"], tuple[tuple[int, ...], ...]]


@dataclass(frozen=True)
class Run:
    """What every point of a scan reduces: the Family, the seed bounds, the
    symmetry relations, the target set ("plain", "corner" or a tuple of
    exponent tuples) and the prime the points are drawn and reduced modulo.

    The points: with `point` None, point k is drawn from the seed k; with
    `point` ((name, Fraction) pairs for d and every invariant, in the
    family's order), every point is that exact point, except that on a line
    (`vary` the name of one of the variables) point k has vary = its base
    value + k.  point_at gives the values of point k.  What the run writes
    names the family by Family.reference.

    `expressions`, where given, are what the run reduces: each a linear
    combination of the `targets` (then the integrals they need), whose
    coefficients each point evaluates and combines the integrals' rows
    with (Run.combine); a record's reductions are then the expressions'
    by their names.  An integral given alone is the expression of itself."""

    family: Family
    r: int
    s: int
    symmetries: bool
    targets: Targets
    prime: int = DEFAULT_PRIME
    point: tuple[tuple[str, Fraction], ...] | None = None
    vary: str | None = None
    expressions: tuple[Expression, ...] | None = None

    @property
    def target_names(self) -> list[str] | None:
        """What a record's reductions are named: the expressions' names, the
        integrals' labels, or None for a named target set."""
        if self.expressions is not None:
            return [e.name for e in self.expressions]
        return None if isinstance(self.targets, str) else [label(a) for a in self.targets]

    def combine(self, values: dict[str, int], reductions: dict[str, list[int]]) -> dict[str, list[int]]:
        """The reductions of the run's targets at the point `values` modulo
        its prime, from those of its integrals: the expressions' where it
        has expressions, else `reductions` themselves."""
        if self.expressions is None:
            return reductions
        return expression_items.combine(self.expressions, self.family, values, reductions,
                                        self.prime)

    def to_json(self) -> dict[str, Any]:
        targets = self.targets if isinstance(self.targets, str) else [label(a) for a in self.targets]
        out = {"family": self.family.reference, "r": self.r, "s": self.s,
               "symmetries": self.symmetries, "targets": targets}
        # Scan files written before the prime could be chosen hold runs of
        # 1000003 without a prime: leaving the default out keeps them
        # resumable (a rerun compares these settings with each line's).
        if self.prime != DEFAULT_PRIME:
            out["prime"] = self.prime
        # exact points as the strings of their rationals ("-3/7"), read back
        # by make_run; runs of drawn points have neither entry
        if self.point is not None:
            out["point"] = {name: str(value) for name, value in dict(self.point).items()}
            if self.vary is not None:
                out["vary"] = self.vary
        if self.expressions is not None:
            out["expressions"] = {e.name: e.text for e in self.expressions}
        return out

    def point_at(self, seed: int) -> dict[str, int]:
        """{name: residue modulo the prime} of the point with seed `seed`:
        the point drawn from it, the run's exact point, or the point
        `seed` steps along the run's line."""
        if self.point is None:
            return make_point(self.family, seed, self.prime)
        exact = dict(self.point)
        if self.vary is not None:
            exact[self.vary] += seed
        return make_point(self.family, exact, self.prime)

    def with_derived(self, derived: Derived | None) -> Run:
        """The same run, its family holding `derived` (what was derived for
        it, handed to a worker with its job); itself for None."""
        if derived is None or derived is self.family.derived:
            return self
        return replace(self, family=self.family.with_derived(derived))

    def at_prime(self, prime: int) -> Run:
        """The same run with its points modulo `prime` (checked as make_run
        checks it)."""
        prime = check_prime(prime)
        if self.point is not None:
            make_point(self.family, dict(self.point), prime)   # no denominator vanishes
        return replace(self, prime=prime)

    def describe_point(self, seed: int) -> str:
        """Which point the seed `seed` stands for, in words."""
        if self.point is None:
            return "the one drawn from seed %d" % seed
        if self.vary is None:
            return "the run's point"
        return "point %d of the line %s = %s + k" % (seed, self.vary, dict(self.point)[self.vary])


def parse_targets(text: str) -> Literal["plain", "corner"] | tuple[target_items.Item, ...]:
    """"plain", "corner", or a tuple of items read from integrals separated
    by ';' or blanks, each "a1,...,an" or "I(a1,...,an)", sectors with
    bounds ("sector{1,2,4}:r=1:s=0") and "@FILE" for a file of one item per
    line (see ibpkit.targets); make_run expands the sectors."""
    if not isinstance(text, str):
        raise TypeError("targets must be given as a string")
    text = text.strip()
    if text in TARGET_SETS:
        return cast(Literal["plain", "corner"], text)
    try:
        return target_items.read(text)
    except ValueError as exc:
        if "cannot read target" in str(exc):
            raise ValueError("%s, or choose one of %s" % (exc, ", ".join(TARGET_SETS))) from None
        raise


def make_run(family: str | Family, r: int = 1, s: int = 2, symmetries: bool = False,
             targets: str | Iterable[target_items.Item | Iterable[int]] = "plain",
             prime: int = DEFAULT_PRIME, point: ExactPoint | None = None,
             vary: str | None = None) -> Run:
    """Checked run settings; family a Family or what get_family reads (a
    shipped family's name or a family file's path); targets as accepted by
    parse_targets or a sequence of exponent tuples; prime any prime
    2 < prime < 2**63; point None (points drawn from seeds) or a dict of
    exact values for d and every invariant (ints, Fractions or strings such
    as "17/3"); vary None or the variable that runs along a line through
    that point."""
    fam = get_family(family)
    prime = check_prime(prime)
    fixed = None
    if point is not None:
        exact = exact_point(fam, point)
        make_point(fam, exact, prime)   # no denominator vanishes modulo the prime
        fixed = tuple(exact.items())
    if vary is not None:
        if not isinstance(vary, str):
            raise TypeError("the varied variable must be given by its name")
        if point is None:
            raise ValueError("a line needs a base point: give the point to vary %s from" % vary)
        names = point_names(fam)
        if vary not in names:
            raise ValueError("cannot vary %r: a point of %s has %s"
                             % (vary, fam.name, ", ".join(names)))
    check_bounds(r, s)
    if not isinstance(symmetries, bool):
        raise TypeError("symmetries must be a bool")
    if isinstance(targets, str):
        targets = parse_targets(targets)
    else:
        targets = _target_items(targets)
    expressions = None
    within: dict[tuple[int, ...], str] = {}
    if not isinstance(targets, str) and any(isinstance(t, ExpressionItem) for t in targets):
        expressions = _expressions_of(targets, fam)
        targets, within = _integrals_of(expressions)
    if not isinstance(targets, str):
        targets = target_items.expand(targets, fam)
        mr, ms = r, max(s - 1, 0)
        seen = set()
        for a in targets:
            if a in within:
                where = "expression %s: " % within[a]
                if dots(a) > mr or numerator_power(a) > ms:
                    raise ValueError("%s%s lies outside the corner the seeds reduce "
                                     "(dots <= %d, numerator power <= %d): raise --r or --s"
                                     % (where, label(a), mr, ms))
                continue
            if len(a) != fam.n or not all(isinstance(x, int) and not isinstance(x, bool) for x in a):
                raise ValueError("target I(%s) needs %d integer exponents for family %s"
                                 % (",".join(str(x) for x in a), fam.n, fam.name))
            if any(x > 0 for x in a[fam.nprop:]):
                raise ValueError("target %s gives an irreducible numerator a positive power"
                                 % label(a))
            if dots(a) > mr or numerator_power(a) > ms:
                raise ValueError("target %s lies outside the corner the seeds reduce "
                                 "(dots <= %d, numerator power <= %d): raise --r or --s"
                                 % (label(a), mr, ms))
            if a in seen:
                raise ValueError("target %s is given twice" % label(a))
            seen.add(a)
    return Run(fam, r, s, symmetries, targets, prime, fixed, vary, expressions)


def _target_items(targets: Iterable[Any]) -> tuple[target_items.Item, ...]:
    """The items of a target sequence given to make_run: exponent tuples,
    Sectors, ExpressionItems, or texts read as parse_targets reads them."""
    items: list[target_items.Item] = []
    try:
        for t in targets:
            if isinstance(t, str):
                read = parse_targets(t)
                if isinstance(read, str):
                    raise ValueError("the target set %r cannot be one item of a list" % read)
                items.extend(read)
            elif isinstance(t, (target_items.Sector, ExpressionItem)):
                items.append(t)
            else:
                items.append(tuple(t))
    except TypeError:
        raise TypeError("targets must be a string (plain, corner or a list of integrals) "
                        "or a sequence of exponent tuples, sectors or expressions") from None
    if not items:
        raise ValueError("no target integrals given")
    return tuple(items)


def _expressions_of(items: Sequence[target_items.Item], family: Family) -> tuple[Expression, ...]:
    """Every item as an Expression: an integral (or each of a sector's) is
    the expression of itself, named by its label; an unnamed expression is
    named exprK, K counting the unnamed ones."""
    out: list[Expression] = []
    unnamed = 0
    one = expression_items.compile_one(family)
    for item in items:
        if isinstance(item, ExpressionItem):
            if item.name is None:
                unnamed += 1
            name = item.name if item.name is not None else "expr%d" % unnamed
            if name in point_names(family) or name in (expression_items.EPS, "I"):
                raise ValueError("expression %s: its name is a variable's; choose another" % name)
            out.append(expression_items.parse(item, family, name))
            continue
        for a in target_items.expand([item], family):
            if len(a) != family.n:
                raise ValueError("target I(%s) needs %d integer exponents for family %s"
                                 % (",".join(str(x) for x in a), family.n, family.name))
            out.append(Expression(label(a), label(a), ((a, "1"),), (one,)))
    names = [e.name for e in out]
    twice = [n for k, n in enumerate(names) if n in names[:k]]
    if twice:
        raise ValueError("target %s is given twice" % twice[0])
    return tuple(out)


def _integrals_of(expressions: Sequence[Expression]
                  ) -> tuple[tuple[tuple[int, ...], ...], dict[tuple[int, ...], str]]:
    """(the integrals the expressions need, each once, in order; {integral:
    the first expression, not the integral itself, that holds it})."""
    integrals: dict[tuple[int, ...], None] = {}
    within: dict[tuple[int, ...], str] = {}
    for e in expressions:
        for a in e.integrals:
            integrals.setdefault(a)
            if e.name != label(a):
                within.setdefault(a, e.name)
    return tuple(integrals), within


def on_masters(name: str, terms: Iterable[tuple[int, int]], slot: Callable[[int], int | None],
               count: int, label: Callable[[int], str]) -> list[int]:
    """The coefficients on the `count` masters of target `name`, from its
    reduced row's `terms` [(integral, coefficient)] as I_name = sum c I;
    slot(integral) is the master's position, or None for an integral that
    is no master (ValueError naming it, by label(integral))."""
    vector = [0] * count
    for j, c in terms:
        k = slot(j)
        if k is None:
            raise ValueError("%s reduces onto %s, which the seeds leave unreduced and which is "
                             "no master: raise --r or --s" % (name, label(j)))
        vector[k] = c
    return vector


def _expressions(rows, prime):
    """A function t -> [(j, c_j)] with I_t = sum_j c_j I_j modulo `prime`
    for a pivot t of the solver's rows (None for an integral that is no
    pivot), and the ascending pivots.  `rows` is an ibpkit Reduction or the
    (pivot, row) list of ibp_solver_num.solve_ibps."""
    if hasattr(rows, "pivots"):
        import numpy as np

        pivots = rows.pivots
        indptr, indices, data = rows.arrays

        def expression(t):
            k = int(np.searchsorted(pivots, t))
            if k == len(pivots) or pivots[k] != t:
                return None
            a, b = indptr[k], indptr[k + 1]
            # the row is monic: I_t + sum_j c_j I_j = 0  ->  I_t = sum_j (-c_j) I_j
            return [(j, (prime - c) % prime)
                    for j, c in zip(indices[a:b].tolist(), data[a:b].tolist()) if j != t]

        return expression, pivots

    row_of = dict(rows)

    def row_expression(t):
        row = row_of.get(t)
        if row is None:
            return None
        # c_t I_t + sum_j c_j I_j = 0  ->  I_t = sum_j (-c_j / c_t) I_j
        scale = prime - inverse_mod(row[t], prime)
        return [(j, c * scale % prime) for j, c in row.items() if j != t]

    return row_expression, rows


def point_record(run: Run, seed: int | None, system: LaportaSystem,
                 rows: Reduction | Iterable[tuple[int, dict[int, int]]]) -> dict[str, Any]:
    """The JSON record of one point from its system and the solver's result
    modulo run.prime: an ibpkit Reduction, or the (pivot, row) list of
    ibp_solver_num.solve_ibps (at 1000003)."""
    prime = run.prime
    for what, value in (("system", system.prime), ("reduction", getattr(rows, "prime", prime))):
        if value != prime:
            raise ValueError("the %s is modulo %d, the run modulo %d" % (what, value, prime))
    expression, pivots = _expressions(rows, prime)
    masters = system.masters(pivots)
    position = {m: k for k, m in enumerate(masters)}
    reductions = {}
    for name, t in system.target_indices(run.targets):
        if t is None:
            reductions[name] = [0] * len(masters)    # zero sector: the integral vanishes
        elif t in position:
            reductions[name] = [int(m == t) for m in masters]
        else:
            terms = expression(t)
            if terms is None:
                raise ValueError("%s is left unreduced by the seeds: raise --r or --s" % name)
            reductions[name] = on_masters(name, terms, position.get, len(masters), system.label)
    return {"seed": seed, "point": dict(system.point),
            "masters": [system.label(m) for m in masters],
            "reductions": reductions, "run": run.to_json()}
