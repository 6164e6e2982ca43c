"""Learn once, then solve only the equations the targets need.

A scan or a reconstruction solves one Laporta system at many points, but
reads only a few target integrals off each solution.  Points that differ
generically share the system's structure: the same pivots, the same masters,
the same equations that each reduced row is made of.  So the structure is
learned at one point and reused at every later one:

1. *Learning.*  The whole system is solved at a point, and the solver
   reports for every row the equation whose residue made it (its origin,
   see ibpkit.solve).  Starting from the targets, the rows they reach are
   marked: a reached integral that is a pivot adds its row's origin, and
   every integral of that origin is reached in turn (mark and sweep).  Each
   row is a combination of its origin and of rows whose pivots that origin
   held or that were eliminated from it; all of those are reached, so the
   marked origins span every reached row, and the targets' reduced rows
   are among them.  The mark over-approximates: an integral of an origin
   that elimination removed before it mattered is followed all the same.
   So the marked equations are eliminated once more to an echelon form,
   and only the rows that the targets' rows actually subtract, followed
   through the rows each of those subtracted, are kept (a dependency
   trace, traced_equations).  Their (seed, identity) pairs are what is
   kept, in the order the trace eliminated them.
2. *Pruned points.*  At a later point, just those equations are generated
   and solved natively (compiled_rules, _native.SelectedSystem).  A point
   where one of their coefficients vanishes, or where their pivots are not
   the learned ones (an unlucky point), is solved in full instead, and said
   so.  The targets' rows then hold only masters of the whole system: no
   vector of the whole system's row space leads with a master, so none of
   the kept equations' does.  A point where the whole system degenerates
   while the kept equations do not goes unseen, unless it also makes one
   of their coefficients vanish, as such points often do.

What is learned depends on the family, the seed bounds, the symmetries and
the targets, not on the point or the prime: a learned file serves every
point and prime of its run.
"""

from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import compiled_rules
from .families import Derived, get_family, label
from .runs import Run, on_masters, point_record
from .systems import SelectedEquations, build_system, dots, numerator_power
from ._output import replacing

if TYPE_CHECKING:
    from .families import Family
    from .solving import Reduction

#: bump when what is stored changes, so that older files are refused
FORMAT_VERSION = 1


def _family_hash(family):
    return hashlib.sha1(family.key().encode()).hexdigest()[:16]


@dataclass(eq=False)
class Learned:
    """The equations that a run's targets need, and what solving them gives
    at a generic point.

    settings: the run it was learned for: family, r, s, symmetries and
              targets (as in the scan's settings, without the prime);
    targets:  [(label, exponents or None)], None for a zero sector's integral;
    seeds:    (E, n) int8 seed exponents of the kept equations;
    kinds:    (E,) int32: the identity of each (its position in the family's
              rules), or -1 - j for the relation of symmetry j;
    pivots:   (K, n) int8 exponents of the kept equations' pivots, in the
              order build_selected numbers them;
    masters:  (M, n) int8 exponents of the whole system's masters, in order;
    full:     (equations, integrals) of the whole system it was learned on;
    derived:  what was derived for its family (families.Derived), handed to
              the workers with it, so that none derives it again;
    plan:     its equations laid out for the points (made once per object,
              and sent with it: see _Plan);
    first:    (prime, point, reductions) of the whole solve it was learned
              from, in the process that learned it (see learning_point).
    """

    settings: dict
    targets: list
    seeds: np.ndarray
    kinds: np.ndarray
    pivots: np.ndarray
    masters: np.ndarray
    full: tuple
    family_hash: str
    derived: Derived | None = field(default=None, repr=False)
    plan: _Plan | None = field(default=None, repr=False)
    first: tuple | None = field(default=None, repr=False)

    def __getstate__(self) -> dict[str, Any]:
        # the learning point's solve is the learning process's own
        return {**self.__dict__, "first": None}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        if self.plan is not None and self.derived is not None:
            self.plan.hold(self.derived)

    @property
    def master_labels(self) -> list[str]:
        return [label(m) for m in self.masters]

    @property
    def learning_point(self) -> tuple[int, dict[str, int], dict[str, Any]] | None:
        """(prime, point, reductions as reduction.reduce_at gives them) of the
        whole solve this was learned from, or None when it was read from a
        file: a direct reduction at one more point, which a job may use as
        one of its own."""
        return self.first

    def describe(self) -> str:
        return ("%d of %d equations kept (%.1f%%), %d pivots, %d masters"
                % (len(self.kinds), self.full[0], 100.0 * len(self.kinds) / max(self.full[0], 1),
                   len(self.pivots), len(self.masters)))

    def check(self, run: Run) -> None:
        """ValueError unless this was learned for `run` (any prime). Targets
        learned in another order serve as well: they are put in the run's
        order, so that records come out as from a file learned for it."""
        settings = _settings(run)
        self._adopt_target_order(settings["targets"])
        # every setting of the run but those learning does not depend on: a
        # setting added to runs later is compared without a word here
        for key in sorted(set(self.settings) | set(settings)):
            if self.settings.get(key) != settings.get(key):
                raise ValueError("learned for %s = %s, but the run has %s = %s"
                                 % (key, json.dumps(self.settings.get(key)), key,
                                    json.dumps(settings.get(key))))
        self.check_family(run.family)

    def check_family(self, family: Family) -> None:
        """ValueError unless this was learned for `family`'s definition."""
        if self.family_hash != _family_hash(family):
            raise ValueError("learned for another definition of the family %s" % family.reference)

    def _adopt_target_order(self, order):
        mine = self.settings.get("targets")
        if (not isinstance(order, list) or not isinstance(mine, list) or mine == order
                or sorted(map(str, mine)) != sorted(map(str, order))
                or [name for name, _ in self.targets] != mine):
            return
        by_name = dict(self.targets)
        self.targets = [(name, by_name[name]) for name in order]
        self.settings = {**self.settings, "targets": list(order)}

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write to `path` (a .npz file; written whole or not at all, or
        WriteError, an OSError, says why)."""
        header = {"format": FORMAT_VERSION, "settings": self.settings, "family_hash": self.family_hash,
                  "targets": [[name, None if a is None else [int(x) for x in a]] for name, a in self.targets],
                  "full": list(self.full)}
        with replacing([path]) as (f,):
            np.savez_compressed(f, header=np.array(json.dumps(header)), seeds=self.seeds, kinds=self.kinds,
                                pivots=self.pivots, masters=self.masters)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Learned:
        """Read a file written by save; ValueError if it is not one."""
        header, arrays = _read_npz(path)
        if not isinstance(header, dict) or header.get("format") != FORMAT_VERSION:
            raise ValueError("%s: a learned file of another format; learn again" % path)
        try:
            targets = [(name, None if a is None else tuple(a)) for name, a in header["targets"]]
            learned = cls(header["settings"], targets, arrays["seeds"].astype(np.int8),
                          arrays["kinds"].astype(np.int32), arrays["pivots"].astype(np.int8),
                          arrays["masters"].astype(np.int8), tuple(header["full"]), header["family_hash"])
        except (KeyError, TypeError, ValueError) as exc:
            raise ValueError("%s: a damaged learned file (%s)" % (path, exc)) from None
        family = get_family(learned.settings["family"])
        learned.derived = family.derived
        n = family.n
        shapes_ok = (learned.seeds.ndim == 2 and learned.seeds.shape[1] == n
                     and learned.kinds.shape == (len(learned.seeds),)
                     and learned.pivots.ndim == 2 and learned.pivots.shape[1] == n
                     and learned.masters.ndim == 2 and learned.masters.shape[1] == n)
        if not shapes_ok:
            raise ValueError("%s: a damaged learned file (arrays of the wrong shape)" % path)
        return learned


def _read_npz(path):
    """(header, arrays) of a learned file, or ValueError that says what is
    wrong with it in one line."""
    import zipfile

    try:
        with open(path, "rb") as f:
            magic = f.read(4)
    except OSError as exc:
        raise ValueError("%s: cannot read the learned file: %s" % (path, exc.strerror or exc)) from None
    if magic != b"PK\x03\x04":
        # NumPy would try it as a pickle and suggest allow_pickle=.
        raise ValueError("%s: not a learned file (not an .npz archive); learn again, or give "
                         "another path" % path)
    try:
        # Opened here, so that it is closed when NumPy fails on it.
        with open(path, "rb") as f, np.load(f, allow_pickle=False) as data:
            header = json.loads(str(data["header"]))
            arrays = {k: data[k] for k in ("seeds", "kinds", "pivots", "masters")}
    except (OSError, KeyError, ValueError, EOFError, zipfile.BadZipFile) as exc:
        reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise ValueError("%s: a damaged learned file (%s); learn again" % (path, reason)) from None
    return header, arrays


#: what a run's settings hold that learning does not depend on: what is
#: learned serves every prime and point of a run, and every combination of
#: its integrals
_POINT_SETTINGS = ("prime", "point", "vary", "expressions")


def _settings(run):
    """The run's settings that what is learned depends on."""
    settings = run.to_json()
    for key in _POINT_SETTINGS:
        settings.pop(key, None)
    return settings


def needed_equations(reduction: Reduction, indptr: Sequence[int] | np.ndarray,
                     indices: np.ndarray, columns: Sequence[int] | np.ndarray
                     ) -> NDArray[np.int64]:
    """The ascending input rows that the reduced rows of `columns` need: a
    reduction made with ibpkit.solve(..., origins=True) of the system whose
    rows are indices[indptr[e]:indptr[e + 1]].  Marks the columns, and for
    every marked column that is a pivot, its row's origin and all of that
    origin's columns; the marked origins alone reduce to the same rows of
    the marked pivots."""
    if reduction.origins is None:
        raise ValueError("needed_equations needs the rows' origins: a reduction made with "
                         "ibpkit.solve(..., origins=True)")
    # a target that no row holds may lie past the system's last column
    ncols = max([reduction.shape[1]] + [int(c) + 1 for c in columns])
    row_of = np.full(ncols, -1, dtype=np.int64)
    row_of[reduction.pivots] = np.arange(len(reduction.pivots))
    origins = reduction.origins.tolist()
    indptr = np.asarray(indptr).tolist()
    reached = np.zeros(ncols, dtype=bool)
    kept = []
    stack = [int(c) for c in columns]
    while stack:
        i = stack.pop()
        if reached[i]:
            continue
        reached[i] = True
        k = row_of[i]
        if k < 0:
            continue  # no pivot: a master
        e = origins[k]
        kept.append(e)
        stack.extend(j for j in indices[indptr[e]:indptr[e + 1]].tolist() if not reached[j])
    return np.array(sorted(kept), dtype=np.int64)


def traced_equations(matrix: tuple[ArrayLike, ArrayLike, ArrayLike], ncols: int, prime: int,
                     candidates: ArrayLike, columns: ArrayLike, refine: bool = True
                     ) -> NDArray[np.int64]:
    """The equations of `candidates` (positions of rows of the system
    `matrix` = (indptr, indices, data), whose rows alone reduce the target
    `columns` to their fully reduced rows, as needed_equations keeps them)
    that those rows are made of, found by a dependency trace: an int64
    array, in the order the trace eliminated them (by descending leading
    column, the given order where it is the same).

    The candidates are eliminated to an echelon form, and each target's row
    is reduced against it column by column: only the echelon rows that a
    target's row or one of the rows it used actually subtracted (a non-zero
    multiple) are followed, and their equations kept (ibpkit._native.trace).
    Where the same integral leads several equations, the first one in the
    order becomes its pivot row, and which rows the targets then use depends
    on that choice.  With `refine`, the kept equations are traced again in
    other orders within each lead (fewest terms first, last position first,
    a few seeded shuffles), keeping any smaller set, until none shrinks it."""
    from . import _native

    indptr, indices, data = (np.asarray(a) for a in matrix)
    candidates = np.asarray(candidates, dtype=np.int64)
    data = data.astype(np.uint64)
    targets = np.asarray(columns, dtype=np.int64)
    lengths = np.diff(indptr)
    lead = np.full(len(lengths), ncols, dtype=np.int64)
    nonempty = np.flatnonzero(lengths)
    if len(nonempty):
        lead[nonempty] = np.minimum.reduceat(indices, indptr[:-1][nonempty])

    def trace(rows, *keys):
        """The trace with `rows` eliminated by descending lead, then by `keys`
        (the last one first), then in their given order."""
        order = rows[np.lexsort((np.arange(len(rows)),) + keys + (-lead[rows],))]
        return _native.trace(indptr, indices, data, ncols, prime, order, targets)[0]

    kept = trace(candidates)
    if not refine:
        return kept
    shuffles = np.random.default_rng(0x5EED)
    tries_left, failed = _REFINE_TRIES, 0
    while tries_left and failed < _REFINE_ORDERS + 2:
        tries_left -= 1
        alternative = failed % (_REFINE_ORDERS + 2)
        if alternative == 0:
            keys = (lengths[kept],)
        elif alternative == 1:
            keys = (-np.arange(len(kept)),)
        else:
            keys = (shuffles.random(len(kept)),)
        smaller = trace(kept, *keys)
        if len(smaller) < len(kept):
            kept, failed = smaller, 0
        else:
            failed += 1
    return kept


# The refinement of traced_equations: the seeded shuffles it tries after
# the two fixed orders, and how many traces it makes at most.
_REFINE_ORDERS = 6
_REFINE_TRIES = 40

#: how learn chooses the equations it keeps: "traced" (the dependency trace
#: of traced_equations) or "marked" (needed_equations' mark and sweep alone,
#: as learned files before the trace were made; kept for comparison)
SELECTIONS = ("traced", "marked")


def learn(run: Run, values: dict[str, int], selection: str = "traced") -> Learned:
    """Solve the whole system of `run` at the point `values` and learn what
    its targets need: a Learned.  Also checks that the kept equations alone
    give the targets' reductions the whole system gives there.

    The equations of smaller seed corners are tried first: the equations of
    seeds within (r', s') for r' from the targets' dots up to r and s' from
    one more than their numerator power up to s.  Where such a subsystem
    alone reduces the targets onto the whole system's masters, only the
    equations it needs are kept: the targets' rows then need no integral
    that only the larger seeds reduce, and the kept equations stay about as
    many as r grows.

    Within the corner (or the whole system), the mark and sweep of
    needed_equations narrows the equations down, and with `selection`
    "traced" (the default) traced_equations keeps only those that the
    targets' rows actually use; "marked" stops after the mark and sweep."""
    import ibpkit

    if selection not in SELECTIONS:
        raise ValueError("selection must be one of %s, not %r" % (", ".join(SELECTIONS), selection))
    system = build_system(run.family, run.r, run.s, values, run.symmetries, prime=run.prime)
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), run.prime, origins=True)
    full = point_record(run, None, system, reduction)
    expected = {"masters": full["masters"], "reductions": full["reductions"]}
    targets = system.target_indices(run.targets)
    columns = [t for _, t in targets if t is not None]
    masters = system.masters(reduction.pivots)
    for rows in _smaller_corners(run, system, columns):
        kept = _needed_within(system, rows, columns, masters, run.prime, selection)
        if kept is not None:
            learned = _learned_from(run, values, system, targets, kept, masters)
            if reduce_pruned(run, values, learned) == expected:
                break
    else:
        kept = needed_equations(reduction, system.ptr, system.idx, columns)
        if selection == "traced":
            kept = traced_equations((system.ptr, system.idx, system.val), system.n_integrals, run.prime,
                                    kept, columns)
        learned = _learned_from(run, values, system, targets, kept, masters)
        if reduce_pruned(run, values, learned) != expected:
            raise RuntimeError("the kept equations do not reproduce the targets' reductions at the "
                               "learning point")
    # the whole solve's result is the first point of a job that starts there
    learned.first = (run.prime, dict(values), expected)
    return learned


def _smaller_corners(run, system, columns):
    """The equations (ascending positions) of the seed corners (r', s')
    smaller than (run.r, run.s) that hold the targets' corner, fewest seeds
    first."""
    if not columns:
        return
    seeds, targets = system.seeds[system.eq_seed], system.integrals[columns]
    seed_dots, seed_numerators = dots(seeds), numerator_power(seeds)
    low_r, low_s = int(dots(targets).max()), min(int(numerator_power(targets).max()) + 1, run.s)
    corners = [(r, s) for r in range(low_r, run.r + 1) for s in range(low_s, run.s + 1)
               if (r, s) != (run.r, run.s)]
    for r, s in sorted(corners, key=lambda c: (c[0] + c[1], c)):
        yield np.flatnonzero((seed_dots <= r) & (seed_numerators <= s))


def _needed_within(system, rows, columns, masters, prime, selection):
    """The equations (positions in `system`) that the rows of the target
    `columns` need among the equations `rows` alone, chosen as learn's
    `selection` says, or None unless those equations reduce every target
    onto the whole system's `masters`."""
    import ibpkit

    ptr, at = _gather(system.ptr, rows)
    matrix = (ptr, system.idx[at], system.val[at])
    reduction = ibpkit.solve(matrix, prime, origins=True)
    is_master = np.zeros(system.n_integrals, dtype=bool)
    is_master[masters] = True
    position = {int(c): k for k, c in enumerate(reduction.pivots)}
    for t in columns:
        if is_master[t]:
            continue
        if t not in position:
            return None
        indptr, indices, _ = reduction.arrays
        row = indices[indptr[position[t]]:indptr[position[t] + 1]]
        if not is_master[row[row != t]].all():
            return None
    kept = needed_equations(reduction, ptr, matrix[1], columns)
    if selection == "traced":
        kept = traced_equations(matrix, system.n_integrals, prime, kept, columns)
    return rows[kept]


def _learned_from(run, values, system, targets, kept, masters):
    """The Learned of `run` that keeps the equations `kept` of `system`
    (learned at `values`), with its layout laid out."""
    import ibpkit

    family = system.family
    seeds = system.seeds[system.eq_seed[kept]].astype(np.int8)
    kinds = system.eq_kind[kept].astype(np.int32)
    layout = SelectedEquations(family, seeds, kinds)
    _, coefficients = layout.values(values, run.prime)
    pruned = ibpkit.solve((layout.ptr, layout.idx, coefficients), run.prime)
    learned = Learned(_settings(run), [(name, None if t is None else system.exponents(t)) for name, t in targets],
                      seeds, kinds, layout.integrals[pruned.pivots], system.integrals[masters],
                      (system.n_equations, system.n_integrals), _family_hash(family),
                      family.derived)
    learned.plan = _Plan(learned, family, layout)
    return learned


class _Plan:
    """A Learned laid out for solving: the kept equations' layout and its
    native form, the columns of the learned pivots and masters, and where
    each target's coefficients are read. Made once per process and Learned."""

    made = 0

    def __init__(self, learned, family, layout=None):
        _Plan.made += 1
        if layout is None:
            learned.check_family(family)
            layout = SelectedEquations(family, learned.seeds, learned.kinds)
        self.layout = layout
        column = {tuple(row): i for i, row in enumerate(layout.integrals.tolist())}
        try:
            self.pivots = np.array(sorted(column[tuple(a)] for a in learned.pivots.tolist()), dtype=np.int64)
        except KeyError:
            raise ValueError("the learned pivots are not integrals of the learned equations") from None
        self.master_of = np.full(len(layout.integrals), -1, dtype=np.int64)
        for k, m in enumerate(learned.masters.tolist()):
            if tuple(m) in column:
                self.master_of[column[tuple(m)]] = k
        masters = {tuple(m): k for k, m in enumerate(learned.masters.tolist())}
        pivots = set(self.pivots.tolist())
        self.targets: list[tuple[str, str | None, int | None]] = []
        rows: list[int] = []
        for name, a in learned.targets:
            if a is None:
                self.targets.append((name, None, None))   # a zero sector's integral vanishes
            elif tuple(a) in masters:
                self.targets.append((name, "master", masters[tuple(a)]))
            elif tuple(a) in column and column[tuple(a)] in pivots:
                self.targets.append((name, "row", len(rows)))
                rows.append(column[tuple(a)])
            else:
                raise ValueError("the learned equations do not reduce %s" % name)
        self.rows = np.array(rows, dtype=np.int64)
        self.native = compiled_rules.selected_system(layout, self.pivots, rows)

    # A plan travels with its Learned: its layout and targets as they are,
    # its native system made again from them where it arrives (a native
    # object is no picklable value), which is no new plan.
    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items() if k != "native"}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.native = compiled_rules.selected_system(self.layout, self.pivots,
                                                     self.rows.tolist())

    def hold(self, derived):
        """Lay the plan out on its family holding `derived` (what was
        derived for it, arrived with the plan), so that nothing is derived
        again where the plan is used."""
        self.layout.family = self.layout.family.with_derived(derived)


def laid_out(learned: Learned, family: Family) -> _Plan:
    """The plan of `learned` for `family`, laid out once per process: its
    equations' layout (`.layout`, a systems.SelectedEquations) and, where
    the native part generates them, their native system (`.native`), which
    every point of it evaluates and solves."""
    return _plan(learned, family)


def _plan(learned, family):
    """The _Plan of `learned`, made for `family` (the Family it was learned
    for) the first time it is needed."""
    if learned.plan is None:
        learned.plan = _Plan(learned, family)
    return learned.plan


def plans_made() -> int:
    """How many plans this process has made (the cluster's benchmark and
    tests read it on the workers): one per Learned, not one per copy (a
    copy brings its plan along)."""
    return _Plan.made


def _target_rows(run, values, plan):
    """(indptr, indices, data) of the targets' fully reduced rows at
    `values`, row k for the target column plan.rows[k], generated and
    solved natively; None at an unlucky point, where a coefficient of the
    kept equations vanishes or their pivots are not the learned ones."""
    layout = plan.layout
    if plan.native is None:
        return _target_rows_in_numpy(run, values, plan)
    rules = compiled_rules.compile_rules(layout.family, run.prime)
    rows = plan.native.solve(rules, compiled_rules.point_array(layout.family, values), generic=True)
    return None if rows is None else rows[:3]


def _target_rows_in_numpy(run, values, plan):
    """_target_rows for equations the native part cannot generate (those
    with relations of found sector maps): generated with NumPy and solved
    in full, their coefficients and pivots checked as there."""
    import ibpkit

    layout = plan.layout
    _, coefficients = layout.values(values, run.prime)
    if not coefficients.all():
        return None
    reduction = ibpkit.solve((layout.ptr, layout.idx, coefficients), run.prime)
    if not np.array_equal(reduction.pivots, plan.pivots):
        return None
    indptr, indices, data = reduction.arrays
    ptr, at = _gather(indptr, np.searchsorted(reduction.pivots, plan.rows))
    return ptr, indices[at], data[at]


def _gather(indptr, rows):
    """(indptr, positions) of the CSR rows `rows` of a matrix with row
    pointers `indptr`: their terms are at `positions` of its arrays."""
    lengths = np.diff(indptr)[rows]
    ptr = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum(lengths, out=ptr[1:])
    return ptr, np.repeat(np.asarray(indptr)[rows] - ptr[:-1], lengths) + np.arange(ptr[-1])


def reduce_pruned(run: Run, values: dict[str, int], learned: Learned) -> dict | None:
    """The targets' reductions of `run` at `values` from the learned equations
    alone, as reduction.reduce_at gives them; None at an unlucky point, where a
    coefficient of the kept equations vanishes or their pivots are not the
    learned ones."""
    first = learned.first
    if first is not None and first[0] == run.prime and first[1] == values:
        return json.loads(json.dumps(first[2]))   # a copy the caller may change
    plan = _plan(learned, run.family)
    found = _target_rows(run, values, plan)
    if found is None:
        return None
    indptr, indices, data = found
    prime = run.prime
    masters = learned.master_labels
    out = {}

    def label_of(column):
        return label(plan.layout.integrals[column])

    for name, how, at in plan.targets:
        if how == "row":
            a, b = indptr[at], indptr[at + 1]
            other = indices[a:b] != plan.rows[at]
            columns = indices[a:b][other]
            place = {j: (k if k >= 0 else None)
                     for j, k in zip(columns.tolist(), plan.master_of[columns].tolist())}
            # the row is monic: I_t + sum_j c_j I_j = 0  ->  I_t = sum_j (-c_j) I_j
            terms = zip(columns.tolist(), (prime - c for c in data[a:b][other].tolist()))
            out[name] = on_masters(name, terms, place.get, len(masters), label_of)
        else:
            out[name] = [int(how == "master" and k == at) for k in range(len(masters))]
    return {"masters": masters, "reductions": out}
