"""A run reduced at one point: from its whole system, or from the equations learned for it."""

from __future__ import annotations

import time
from collections.abc import Iterable
from typing import Any

from . import learn, symmetries
from .families import Derived
from .learn import Learned
from .points import make_point
from .runs import Run, point_record
from .solving import solve
from .rules import zero_sectors
from .systems import build_system


def reduce_at(run: Run, values: dict[str, int], learned: Learned | None = None) -> dict[str, Any]:
    """The masters and the targets' reductions of `run` at the point `values`
    ({"d": residue, invariant: residue, ...} modulo run.prime), as
    {"masters": [label, ...], "reductions": {target label: [coefficient, ...]}}.
    With `learned` (from learn_run), only the equations the targets need are
    generated and solved; at a point where those equations do not behave as
    learned (an unlucky point), the whole system is solved instead and the
    result says why under "fallback"."""
    if learned is not None:
        result = learn.reduce_pruned(run, values, learned)
        if result is not None:
            result["reductions"] = run.combine(values, result["reductions"])
            return result
    system = build_system(run.family, run.r, run.s, values, run.symmetries, prime=run.prime)
    reduction = solve((system.ptr, system.idx, system.val), run.prime)
    record = point_record(run, None, system, reduction)
    result = {"masters": record["masters"],
              "reductions": run.combine(values, record["reductions"])}
    if learned is not None:
        result["fallback"] = ("the learned equations degenerate here (a coefficient vanishes or their pivots "
                              "differ); solved in full")
    return result


def learn_run(run: Run, values: dict[str, int]) -> Learned:
    """What the later points of `run` need (an ibpkit.learn.Learned), learned
    by solving its whole system at the point `values`: pass it to reduce_at
    or run_scan for any point and any prime."""
    return learn.learn(run, values)


def reduce_point(run: Run, seed: int, learned: Learned | None = None) -> dict[str, Any]:
    """The record of `run` at its point `seed` (run.point_at), from
    reduce_at: the system generated as compressed sparse rows and solved
    with solving.solve.  This is the task a worker runs.  With `learned`, only
    the learned equations are generated and solved; a record solved in full
    at an unlucky point then carries the reason under "fallback", which
    run_scan reports and leaves out of the file."""
    values = run.point_at(seed)
    result = reduce_at(run, values, learned)
    record = {"seed": seed, "point": values, "masters": result["masters"],
              "reductions": result["reductions"], "run": run.to_json()}
    if "fallback" in result:
        record["fallback"] = result["fallback"]
    return record


def point_seconds(run: Run, learned: Learned | None, seeds: Iterable[int] = (2, 3)) -> float:
    """What one learned point of `run` (a whole solve with `learned` None)
    costs in this process: the least of reduce_at's CPU times at the points
    drawn from `seeds` (the work, which other jobs on a busy machine would
    not inflate)."""
    times = []
    for seed in seeds:
        values = make_point(run.family, seed, run.prime)
        start = time.process_time()
        reduce_at(run, values, learned)
        times.append(time.process_time() - start)
    return min(times)


def derive_for(run: Run) -> Derived:
    """What is derived for `run`'s family and its points need: its rules and
    zero sectors, and its sector maps where the run adds the relations of
    found symmetries.  Derived here once, to be handed to the workers."""
    family = run.family
    family.rules()
    zero_sectors(family)
    if run.symmetries and not family.symmetries:
        symmetries.find(family)
    return family.derived
