"""The black box every method sees: evaluate(points, stage), and the books kept around it.

A method, the degree probes, the prime loop and the check ask for values
of the coefficients at points and nothing else: a BlackBox answers
evaluate(points, stage) with one row per point, the value of every
coefficient there.  Whatever is counted about that (points per stage, the
time the reductions took, the time spent between them, the progress
line) is kept by the Ledger that the boxes share, outside the algorithms.

Time between two evaluations counts to the stage of the one before it
(the work on its values); Ledger.begin names a stage that evaluates
nothing (the formulas).
"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Callable, Protocol, Sequence, TextIO

from ..progress import StageProgress

if TYPE_CHECKING:
    from ..points import Scaling
    from ..sampler import Sampler

#: a point of the reduced variables (d, x1/x0**w1, ...), as residues
Point = tuple[int, ...]
#: the values of every coefficient at one point
Row = list[int]


class BlackBox(Protocol):
    """The coefficients' values at points modulo one prime."""

    def evaluate(self, points: Sequence[Point], stage: str) -> list[Row]:
        """One row per point: the value of every coefficient there."""
        ...


def stage_name(name: str, what: str) -> str:
    """The stage `what` of the part `name` ("prime 2", "denominators" ->
    "prime 2, denominators"); `name` alone for no `what`."""
    return "%s, %s" % (name, what) if name and what else name or what


class Ledger:
    """What the evaluations cost, stage by stage: their points, the time
    the reductions took (solve: on the workers; reduce: waiting for them
    here) and the time spent between them (glue); and the progress line."""

    def __init__(self, progress: bool = True, stream: TextIO | None = None,
                 clock: Callable[[], float] = time.perf_counter):
        self.clock = clock
        self.line = StageProgress(stream, progress)
        self.stages: dict[str, dict[str, float]] = {}
        self.stage = ""
        self.n_points = 0
        self.resumed = 0
        self.solve_seconds = self.reduce_seconds = self.glue_seconds = 0.0
        self._mark = clock()

    def stats(self, stage: str) -> dict[str, float]:
        """The counters of `stage`."""
        return self.stages.setdefault(stage, {"points": 0, "solve_seconds": 0.0,
                                              "reduce_seconds": 0.0, "glue_seconds": 0.0})

    def _glue(self) -> float:
        """Counts the time since the last mark to the current stage."""
        now = self.clock()
        spent = now - self._mark
        if self.stage:
            self.glue_seconds += spent
            self.stats(self.stage)["glue_seconds"] += spent
        self._mark = now
        return now

    def begin(self, stage: str) -> None:
        """Work of `stage` begins that evaluates nothing (the time until now
        counts to the stage before)."""
        self._glue()
        self.stage = stage

    def evaluate(self, reduce: Callable[..., list[Row]], points: list, stage: str) -> list[Row]:
        """reduce(points, arrived) counted to `stage`: the transport's
        answer, with the progress line moving as its batches arrive."""
        started = self._glue()
        self.stage = stage
        stats = self.stats(stage)
        read_back = [0]

        def arrived(done: int, total: int, count: int, seconds: float) -> None:
            if count == 0 and done:
                read_back[0] = done
            stats["points"] += count
            stats["solve_seconds"] += seconds
            self.n_points += count
            self.solve_seconds += seconds
            self.line.show(stage, done, total, self.n_points, done == total or count == 0,
                           self.resumed + read_back[0])

        try:
            return reduce(points, arrived)
        finally:
            self.resumed += read_back[0]
            self._mark = ended = self.clock()
            self.reduce_seconds += ended - started
            stats["reduce_seconds"] += ended - started

    def finish(self) -> None:
        """Counts the time since the last evaluation to its stage."""
        self._glue()

    def say(self, text: str) -> None:
        """One line of its own on the progress stream."""
        self.line.say(text)

    def close(self) -> None:
        self.line.close()


class PrimeBox:
    """The run's coefficients at points of the reduced variables modulo
    one prime, through the sampler: the BlackBox of a method.  Its stages
    are named "NAME, what" (see stage_name)."""

    def __init__(self, sampler: Sampler, ledger: Ledger, scaling: Scaling | None, prime: int,
                 name: str, direct: bool = False):
        self.sampler, self.ledger, self.scaling = sampler, ledger, scaling
        self.prime, self.name, self.direct = prime, name, direct
        self.nvars = 1 if scaling is None else 1 + len(scaling.rest)

    def evaluate(self, points: Sequence[Point], stage: str = "") -> list[Row]:
        values = [self.values(z) for z in points]
        return self.ledger.evaluate(
            lambda pts, arrived: self.sampler.reduce(self.prime, pts, self.direct, arrived),
            values, stage_name(self.name, stage))

    def values(self, z: Point) -> dict[str, int]:
        """The point of reduce_at for reduced variables z (x0 = 1)."""
        v = {"d": z[0]}
        if self.scaling is not None:
            v[self.scaling.first] = 1
            v.update(zip(self.scaling.rest, z[1:]))
        return v


class DirectBox:
    """The run's coefficients at points of every variable (d, then the
    invariants, none set to 1) modulo one prime, from whole solves: what
    the check compares the formulas with."""

    def __init__(self, sampler: Sampler, ledger: Ledger, names: Sequence[str], prime: int):
        self.sampler, self.ledger, self.names, self.prime = sampler, ledger, list(names), prime

    def evaluate(self, points: Sequence[Point], stage: str = "check") -> list[Row]:
        values = [dict(zip(self.names, z)) for z in points]
        return self.ledger.evaluate(
            lambda pts, arrived: self.sampler.reduce(self.prime, pts, True, arrived),
            values, stage)

    @property
    def masters(self) -> list[str] | None:
        """The masters the whole solves reduce onto."""
        return self.sampler.masters


class Counted:
    """A black box evaluate(points, stage) that counts the points asked of
    it, stage by stage, and checks that it answers one row per point: what
    an algorithm reports of its own cost."""

    def __init__(self, evaluate: Callable[[Sequence[Point], str], list[Row]]):
        self.evaluate = evaluate
        self.stages: dict[str, int] = {}

    def __call__(self, points: Sequence[Point], stage: str) -> list[Row]:
        self.stages[stage] = self.stages.get(stage, 0) + len(points)
        rows = self.evaluate(points, stage)
        if len(rows) != len(points):
            raise ValueError("evaluate returned %d rows for %d points" % (len(rows), len(points)))
        return rows

    @property
    def points(self) -> int:
        """The points asked for in all (a count, named as Zippel's callers
        have read it)."""
        return sum(self.stages.values())
