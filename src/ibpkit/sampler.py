"""The sampler: a run's coefficients at lists of points modulo a prime, here or on a cluster."""

from __future__ import annotations

import contextlib
import random
import time
from collections.abc import Iterator, Sequence
from concurrent import futures
from typing import TYPE_CHECKING, Any, TextIO, TypeVar

from . import reduction
from .cluster import batch_size, completed, scatter_once, worker_count
from .errors import ReconstructionError
from .points import point_names, scaling
from .progress import StageProgress

if TYPE_CHECKING:
    import distributed

    from .cluster import Workers
    from .learn import Learned
    from .point_store import PointStore
    from .runs import Run

_T = TypeVar("_T")

#: one point's row of a task: (target labels, [coefficient per (target, master)])
Row = tuple[list[str], list[int]]

def solve_points(run: Run, points: Sequence[dict[str, int]], learned: Learned | None = None
                 ) -> tuple[list[str] | None, list[Row], float, int]:
    """Reduce `run` at each point ({"d": .., invariant: ..} modulo
    run.prime); return (masters, [[coefficient per (target, master)] per
    point], seconds spent in reduce_at, points solved in full because the
    learned equations did not behave as learned there).  This is the task a
    worker runs on one batch of points."""
    masters, rows, seconds, fallbacks = None, [], 0.0, 0
    for values in points:
        start = time.perf_counter()
        result = reduction.reduce_at(run, values, learned)
        seconds += time.perf_counter() - start
        fallbacks += "fallback" in result
        if masters is None:
            masters = result["masters"]
        elif result["masters"] != masters:
            raise ReconstructionError("the masters differ between the points %s and %s"
                                      % (points[0], values))
        rows.append((list(result["reductions"]), [c for v in result["reductions"].values() for c in v]))
    return masters, rows, seconds, fallbacks


class Sampler:
    """Reduces lists of points modulo a prime, in batches on a Dask client or
    in this process; draws the random points, keeps the masters, counts the
    points, the time the reductions took and the client's own time (glue),
    and shows progress.

    Points are given in the reduced variables z = (d, x1/x0, x2/x0, ...):
    the first invariant x0 is 1 at every point (see the module's notes)."""

    def __init__(self, run: Run, client: Workers | None, progress: bool, stream: TextIO | None,
                 rng: random.Random, store: PointStore | None = None) -> None:
        self.run = run
        self.family = run.family
        self.names = point_names(self.family)
        self.scaling = scaling(self.family)
        self.nz = max(len(self.names) - 1, 1)
        self.rng = rng
        self.glue_seconds = 0.0
        self._glue_depth = 0       # glue blocks open (they nest)
        self._glue_mark = 0.0      # when the glue not yet counted began
        self._glue_stage = ""      # the stage it is counted to
        self.client = client
        self.learned: Any = None   # a Learned, or what scatter_once made of it
        self.line = StageProgress(stream, progress)
        self.masters: list[str] | None = None
        self.targets: list[str] | None = None
        self.points = 0
        self.solve_seconds = 0.0
        self.fallbacks = 0
        self.stage = ""
        self.stages: dict[str, dict[str, float]] = {}  # {stage: {"points", "solve_seconds", ...}}
        self.reduce_seconds = 0.0  # wall time in reduce(), here or waiting for the cluster
        self.store = store         # a point_store.PointStore, or None
        self.resumed = 0           # points read from the store
        self.workers = 1
        if client is not None:
            self.workers = worker_count(client)
        for message in store.damaged if store is not None else ():
            self.say(message)   # their points are reduced again

    def use_learned(self, learned: Learned | None, prime: int | None = None) -> None:
        """Pass `learned` (from reduction.learn_run) to every later reduction
        but the direct ones; with `learned` None, what learn_run learns at a
        random point modulo `prime`."""
        if learned is None:
            if prime is None:
                raise TypeError("use_learned: learning needs the prime")
            learned = reduction.learn_run(self.run.at_prime(prime), self.values(self.random_z(prime)))
        if self.client is not None:
            # one copy on every worker, not one per task
            learned = scatter_once(self.client, learned)
        self.learned = learned

    def values(self, z: Sequence[int]) -> dict[str, int]:
        """The point of reduce_at for reduced variables z (x0 = 1)."""
        v = {"d": z[0]}
        if self.scaling is not None:
            v[self.scaling.first] = 1
            v.update(zip(self.scaling.rest, z[1:]))
        return v

    def random_z(self, prime: int) -> tuple[int, ...]:
        return tuple(self.rng.randrange(2, prime) for _ in range(self.nz))

    @contextlib.contextmanager
    def glue(self) -> Iterator[None]:
        """Counts the time of the block as the client's own work, less the
        time of the reductions it waits for.  Each piece between two
        reductions counts to the stage of the reduction before it (the stage
        whose values it works on); the piece before the block's first
        reduction, to the stage current when the block began."""
        self._glue_depth += 1
        if self._glue_depth == 1:
            self._glue_mark, self._glue_stage = time.perf_counter(), self.stage
        try:
            yield
        finally:
            self._glue_depth -= 1
            if self._glue_depth == 0:
                self._count_glue()

    def _count_glue(self):
        now = time.perf_counter()
        spent = now - self._glue_mark
        self.glue_seconds += spent
        self.stage_stats(self._glue_stage)["glue_seconds"] += spent
        self._glue_mark = now

    def stage_stats(self, stage: str | None = None) -> dict[str, float]:
        """The counters of `stage` (default: the current stage)."""
        return self.stages.setdefault(self.stage if stage is None else stage,
                                      {"points": 0, "solve_seconds": 0.0,
                                       "reduce_seconds": 0.0, "glue_seconds": 0.0})

    def reduce_z(self, prime: int, zs: Sequence[Sequence[int]]) -> list[list[int]]:
        return self.reduce(prime, [self.values(z) for z in zs])

    def batches(self, points: list[_T]) -> list[list[_T]]:
        """Batches of about a third of a worker's share: tasks stay few
        enough that their overhead is small, and the last ones end together;
        but none longer than about BATCH_SECONDS at the rate seen so far, so
        that progress moves.  One point a batch in this process."""
        if self.client is None:
            return [[z] for z in points]
        per_point = self.solve_seconds / self.points if self.points else None
        size = batch_size(len(points), self.workers, 3, per_point)
        return [points[k:k + size] for k in range(0, len(points), size)]

    def reduce(self, prime: int, points: Sequence[dict[str, int]], direct: bool = False
               ) -> list[list[int]]:
        """[[coefficients] per point] of the run modulo `prime` at `points`;
        with `direct`, without the learned pruning.  Points kept in the
        points file are read from it; the others are reduced and added."""
        if self._glue_depth:
            self._count_glue()
        started = time.perf_counter()
        try:
            return self._reduce(prime, points, direct)
        finally:
            ended = time.perf_counter()
            self.reduce_seconds += ended - started
            self.stage_stats()["reduce_seconds"] += ended - started
            if self._glue_depth:
                self._glue_mark, self._glue_stage = ended, self.stage

    def _kept(self, prime, points, direct):
        """The rows the points file holds (None where it holds none)."""
        out: list[list[int] | None] = [None] * len(points)
        if self.store is None:
            return out
        for i, values in enumerate(points):
            kept = self.store.get(prime, direct, values)
            if kept is not None:
                masters, targets, row = kept
                self.take(masters, [(targets, row)], values)
                out[i] = row
                self.resumed += 1
        return out

    def _reduce(self, prime, points, direct):
        out = self._kept(prime, points, direct)
        todo = [i for i, row in enumerate(out) if row is None]
        run = self.run.at_prime(prime)
        learned = None if direct else self.learned
        batches = self.batches(todo)
        done = len(points) - len(todo)
        self.show(done, len(points), force=True)
        tasks = [(run, [points[i] for i in batch], learned) for batch in batches]
        if self.client is None:
            results = ((k, solve_points(*task)) for k, task in enumerate(tasks))
        else:
            results = ((k, task_result(future)) for k, future in
                       completed(self.client, solve_points, tasks))
        stats = self.stage_stats()
        for k, (masters, rows, seconds, fallbacks) in results:
            assert masters is not None   # a batch holds points
            self.fallbacks += fallbacks
            self.take(masters, rows, points[batches[k][0]])
            for i, (targets, row) in zip(batches[k], rows):
                out[i] = row
                if self.store is not None:
                    self.store.add(prime, direct, points[i], masters, targets, row)
            self.solve_seconds += seconds
            stats["solve_seconds"] += seconds
            stats["points"] += len(rows)
            done += len(rows)
            self.points += len(rows)
            self.show(done, len(points), force=done == len(points))
        return out

    def take(self, masters: list[str], rows: Sequence[Row], where: object) -> None:
        if self.masters is None:
            self.masters, self.targets = masters, rows[0][0]
        if masters != self.masters:
            raise ReconstructionError("the masters differ between points: %s, then %s (near %s)"
                                      % (self.masters, masters, where))

    def show(self, done: int, total: int, force: bool = False) -> None:
        self.line.show(self.stage, done, total, self.points, force, self.resumed)

    def say(self, text: str) -> None:
        """One line of its own on the progress stream."""
        self.line.say(text)

    def close(self) -> None:
        self.line.close()


def task_result(future: futures.Future[_T] | distributed.Future) -> Any:
    """The result of a worker's task; where the task failed,
    ReconstructionError says what failed on the worker (the other tasks are
    let go with the generator that yields them)."""
    try:
        return future.result()
    except Exception as exc:
        why = (str(exc).splitlines() or [""])[0]
        raise ReconstructionError("a task failed on a worker: %s: %s" % (type(exc).__name__, why)) from exc
