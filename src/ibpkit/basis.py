"""A basis of one's choice: preferred masters read, checked to be a basis, and results moved onto it.

A preferred basis is a list of integrals of the family and named
combinations of them with rational coefficients in d, eps and the
invariants ("f3 = eps^2*s*t*I(1,1,1,1,1,1,1,0,0)").  The reduction runs
on the masters the system picks (the ordering's), and the basis enters
after it, as a change of basis: each member B_i is reduced like any
expression, B_i = sum_k T_ik M_k, and a reduction c (a row on the masters
M) becomes c T^-1 on the members.  Why a change of basis and not an
ordering that puts the members last is told in docs/differential-equations.md.

Before any reconstruction, the members are reduced at one random point
(check): a set that is not a basis is refused with one ValueError that
says why and what to change.
"""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Sequence

from . import targets as target_items
from .expressions import Expression, ExpressionItem
from .families import label, parse_label
from .points import make_point

if TYPE_CHECKING:
    import sympy

    from .families import Family
    from .runs import Run

#: the prime the basis is checked at: a chance zero is negligible there
CHECK_PRIME = 2**63 - 25
#: how the reconstruction names the members among its targets
PREFIX = "basis:"


@dataclass(frozen=True)
class Basis:
    """Preferred masters: each an Expression named by its own name (an
    integral's label for an integral)."""

    members: tuple[Expression, ...]
    source: str = ""

    @property
    def names(self) -> list[str]:
        return [m.name for m in self.members]

    def texts(self) -> dict[str, str]:
        """{member: its text}, what an output says of the basis."""
        return {m.name: m.text for m in self.members}

    def as_targets(self) -> list[Expression]:
        """The members as a reconstruction's targets, named apart from the
        run's own."""
        return [Expression(PREFIX + m.name, m.text, m.terms, m.compiled) for m in self.members]


def read(path: str, family: Family) -> Basis:
    """The Basis of a file of one member a line (an integral, or a named
    combination; # comments and blank lines skipped); ValueError naming the
    file and line of a fault."""
    from .runs import _expressions_of

    items = target_items.read_file(path)
    for item in items:
        if isinstance(item, ExpressionItem) and item.name is None:
            raise ValueError("%s the basis member %r needs a name: write f1 = %s"
                             % (item.where, item.text, item.text))
    return Basis(_expressions_of(items, family), path)


def sector(a: Sequence[int], nprop: int) -> tuple[int, ...]:
    """The sector of an integral: its propagators with a positive power (1-based)."""
    return tuple(j + 1 for j in range(nprop) if a[j] > 0)


def member_sector(member: Expression, nprop: int) -> tuple[int, ...]:
    """A member's sector: that of its integral with the most propagators."""
    return max((sector(a, nprop) for a in member.integrals), key=lambda s: (len(s), s))


def _sector_text(lines: tuple[int, ...]) -> str:
    return "sector{%s}" % ",".join(map(str, lines))


def check(basis: Basis, run: Run, masters: Sequence[str] | None = None,
          seed: int = 1) -> list[list[int]]:
    """The members' rows on the masters at one random point modulo
    CHECK_PRIME (T), after checking that they are a basis: ValueError
    saying why not and what to change.  `run` gives the family, seeds and
    symmetries; its masters are the whole system's at that point (or
    `masters`, where given, must be them)."""
    from . import reduction
    from .runs import make_run

    where = "the basis%s" % (" in %s" % basis.source if basis.source else "")
    if not basis.members:
        raise ValueError("%s has no member" % where)
    integrals = list(dict.fromkeys(a for m in basis.members for a in m.integrals))
    try:
        probe = make_run(run.family, run.r, run.s, run.symmetries, integrals, CHECK_PRIME)
    except ValueError as exc:
        owner = next((m.name for m in basis.members for a in m.integrals if label(a) in str(exc)),
                     None)
        raise ValueError("%s: the member %s lies outside what the seeds reduce: %s"
                         % (where, owner, exc)) from None
    probe = replace(probe, expressions=tuple(basis.members))
    values = make_point(run.family, seed, CHECK_PRIME)
    found = reduction.reduce_at(probe, values)
    if masters is not None and list(masters) != found["masters"]:
        raise ValueError("%s: the system's masters %s are not the expected %s"
                         % (where, found["masters"], list(masters)))
    labels = found["masters"]
    rows = [found["reductions"][m.name] for m in basis.members]
    nprop = run.family.nprop
    by_sector: dict[tuple[int, ...], list[str]] = {}
    for m in labels:
        by_sector.setdefault(sector(parse_label(m), nprop), []).append(m)
    members_in: dict[tuple[int, ...], list[str]] = {}
    for m in basis.members:
        members_in.setdefault(member_sector(m, nprop), []).append(m.name)
    short = [(s, ms) for s, ms in by_sector.items() if len(members_in.get(s, [])) < len(ms)]
    extra = [(s, names) for s, names in members_in.items()
             if len(names) > len(by_sector.get(s, []))]

    def shortfall() -> str:
        return "; ".join("%s has %d member(s) for its %d master(s) %s"
                         % (_sector_text(s), len(members_in.get(s, [])), len(ms), ", ".join(ms))
                         for s, ms in short)

    if len(rows) != len(labels):
        how = "too few" if len(rows) < len(labels) else "too many"
        detail = shortfall() if len(rows) < len(labels) else "; ".join(
            "%s has %d member(s) (%s) for %d master(s)" % (_sector_text(s), len(names),
                                                         ", ".join(names), len(by_sector.get(s, [])))
            for s, names in extra)
        raise ValueError("%s has %s members: %d for the %d masters %s%s; give one member per "
                         "master" % (where, how, len(rows), len(labels), ", ".join(labels),
                                     ": " + detail if detail else ""))
    dependent = first_dependent(rows, CHECK_PRIME)
    if dependent is None:
        return rows
    if short:
        raise ValueError("%s misses masters of %s: %s; replace a member of %s by an integral of "
                         "the sector lacking one"
                         % (where, ", ".join(_sector_text(s) for s, _ in short), shortfall(),
                            ", ".join(_sector_text(s) for s, _ in extra) or "another sector"))
    k, others = dependent
    name = basis.members[k].name
    if not any(rows[k]):
        raise ValueError("%s: the member %s reduces to 0 (an integral of a zero sector, or "
                         "coefficients that cancel); replace it" % (where, name))
    raise ValueError("%s: the member %s reduces to the others (%s): it is no new master; "
                     "replace it by an integral of its sector that is independent of them"
                     % (where, name, ", ".join(basis.members[j].name for j in others)))


def first_dependent(rows: Sequence[Sequence[int]], prime: int
                    ) -> tuple[int, list[int]] | None:
    """(k, the earlier rows it depends on) for the first row that is a
    combination of the rows before it modulo `prime`, or None when the rows
    are independent."""
    echelon: list[tuple[int, list[int], dict[int, int]]] = []   # (pivot, row, {row: coefficient})
    for k, row in enumerate(rows):
        vector = [x % prime for x in row]
        made = {k: 1}
        for pivot, prow, pmade in echelon:
            c = vector[pivot]
            if c:
                vector = [(v - c * w) % prime for v, w in zip(vector, prow)]
                for j, x in pmade.items():
                    made[j] = (made.get(j, 0) - c * x) % prime
        lead = next((i for i, v in enumerate(vector) if v), None)
        if lead is None:
            return k, sorted(j for j, x in made.items() if x and j != k)
        inv = pow(vector[lead], -1, prime)
        echelon.append((lead, [v * inv % prime for v in vector],
                        {j: x * inv % prime for j, x in made.items()}))
    return None


def matrix_inverse_mod(rows: Sequence[Sequence[int]], prime: int) -> list[list[int]]:
    """The inverse of a square matrix modulo `prime`; ValueError if singular."""
    n = len(rows)
    a = [[x % prime for x in row] + [int(i == j) for j in range(n)] for i, row in enumerate(rows)]
    for col in range(n):
        pivot = next((r for r in range(col, n) if a[r][col]), None)
        if pivot is None:
            raise ValueError("the matrix is singular modulo %d" % prime)
        a[col], a[pivot] = a[pivot], a[col]
        inv = pow(a[col][col], -1, prime)
        a[col] = [x * inv % prime for x in a[col]]
        for r in range(n):
            if r != col and a[r][col]:
                c = a[r][col]
                a[r] = [(x - c * y) % prime for x, y in zip(a[r], a[col])]
    return [row[n:] for row in a]


def transform(matrix: sympy.Matrix) -> Any:
    """The inverse of a square matrix of rational functions, entries
    cancelled (SymPy's DomainMatrix over the field of fractions)."""
    import sympy
    from sympy.polys.matrices import DomainMatrix

    dm = DomainMatrix.from_Matrix(matrix).to_field()
    inverse = dm.inv().to_Matrix()
    return inverse.applyfunc(lambda e: sympy.factor(sympy.cancel(e)))


def rows_on_basis(result: Any, basis: Basis, family: Family) -> None:
    """Moves a Reconstruction whose targets include the basis members (as
    as_targets names them) onto the basis: every other target's row c
    becomes c T^-1, the members leave the targets, and the masters are the
    members' names.  Changes `result` in place."""
    import sympy

    from .reconstruct import formulas

    masters = list(result.masters)
    table = formulas.symbols_of(family)
    T = sympy.Matrix([[sympy.sympify(result.text(PREFIX + m.name, k), locals=table)
                       for k in masters] for m in basis.members])
    inverse = transform(T)
    reductions, texts = {}, {}
    for target, row in result.reductions.items():
        if target.startswith(PREFIX):
            continue
        c = sympy.Matrix([[sympy.sympify(result.text(target, k), locals=table) for k in masters]])
        on = (c * inverse).applyfunc(lambda e: sympy.factor(sympy.cancel(e)))
        reductions[target] = {name: on[0, i] for i, name in enumerate(basis.names)}
        texts[target] = {name: formulas.formula_text(on[0, i]) for i, name in enumerate(basis.names)}
    result.reductions, result.texts = reductions, texts
    result.masters = basis.names
    result.expressions = {k: v for k, v in result.expressions.items() if not k.startswith(PREFIX)}
    result.basis = basis.texts()
    result.degrees = {}



def with_members(run: Run, basis: Basis) -> Run:
    """`run` with the basis members among its targets (as as_targets names
    them): what a reconstruction on the basis reduces."""
    from .expressions import compile_one
    from .runs import make_run

    own = run.expressions
    if own is None:
        assert not isinstance(run.targets, str)
        one = compile_one(run.family)
        own = tuple(Expression(label(a), label(a), ((a, "1"),), (one,)) for a in run.targets)
    integrals = list(dict.fromkeys([a for e in own for a in e.integrals]
                                   + [a for m in basis.members for a in m.integrals]))
    widened = make_run(run.family, run.r, run.s, run.symmetries, integrals, run.prime)
    return replace(widened, expressions=own + tuple(basis.as_targets()))
