"""The sampler: a run's points moved to the workers and their rows back, here or on a cluster."""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from concurrent import futures
from typing import TYPE_CHECKING, Any, TypeVar

from . import reduction
from .cluster import batch_size, completed, scatter_once, worker_count
from .errors import ReconstructionError

if TYPE_CHECKING:
    from distributed import Future

    from .cluster import Workers
    from .families import Derived
    from .learn import Learned
    from .point_store import PointStore
    from .reconstruct.blackbox import Row
    from .runs import Run

_T = TypeVar("_T")


def solve_points(run: Run, points: Sequence[dict[str, int]], learned: Learned | None = None,
                 derived: Derived | None = None
                 ) -> tuple[list[str] | None, list[tuple[list[str], Row]], float, int]:
    """Reduce `run` at each point ({"d": .., invariant: ..} modulo
    run.prime); return (masters, [[coefficient per (target, master)] per
    point], seconds spent in reduce_at, points solved in full because the
    learned equations did not behave as learned there).  This is the task a
    worker runs on one batch of points; what was derived for the family
    arrives with what was learned, or as `derived`."""
    derived = getattr(learned, "derived", None) or derived
    if derived is not None:
        run = run.with_derived(derived)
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
    """Moves a run's points to the workers and their rows back: reduces
    lists of points modulo a prime, in batches on a Dask client (or a
    ForkPool) or in this process, keeps the points file, and holds the
    masters and targets the rows are read on.  It is transport only: what
    the points are, their stages and the time spent between them are the
    caller's (ibpkit.reconstruct.blackbox)."""

    def __init__(self, run: Run, client: Workers | None = None,
                 store: PointStore | None = None) -> None:
        self.run = run
        self.client = client
        self.store = store         # a point_store.PointStore, or None
        self.learned: Any = None   # a Learned, as the tasks get it (scatter_once)
        self.derived: Any = None   # what was derived for the family, as the tasks get it
        self.masters: list[str] | None = None
        self.targets: list[str] | None = None
        self.n_points = 0          # points reduced (not read back)
        self.solve_seconds = 0.0   # their reduce_at time, on the workers
        self.fallbacks = 0         # points solved in full: unlucky for what was learned
        self.resumed = 0           # points read from the store
        self.workers = 1 if client is None else worker_count(client)

    def use_learned(self, learned: Learned) -> None:
        """Pass `learned` (from reduction.learn_run) to every later reduction
        but the direct ones: one copy on every worker, not one per task."""
        if self.client is not None:
            learned = scatter_once(self.client, learned)
        self.learned = learned

    def batches(self, points: Sequence[_T]) -> list[Sequence[_T]]:
        """Batches of about a third of a worker's share: tasks stay few
        enough that their overhead is small, and the last ones end together;
        but none longer than about BATCH_SECONDS at the rate seen so far, so
        that progress moves.  One point a batch in this process."""
        if self.client is None:
            return [[z] for z in points]
        per_point = self.solve_seconds / self.n_points if self.n_points else None
        size = batch_size(len(points), self.workers, 3, per_point)
        return [points[k:k + size] for k in range(0, len(points), size)]

    def reduce(self, prime: int, points: Sequence[dict[str, int]], direct: bool = False,
               arrived: Callable[[int, int, int, float], None] | None = None) -> list[Row]:
        """[[coefficients] per point] of the run modulo `prime` at `points`
        (dicts of d and every invariant); with `direct`, without the
        learned pruning.  Points kept in the points file are read from it;
        the others are reduced and added.  arrived(done, total, count,
        seconds), where given, is told of the points read back and of each
        batch as it arrives: its points and their reduce_at time."""
        out = self._kept(prime, points, direct)
        todo = [i for i, row in enumerate(out) if row is None]
        done = len(points) - len(todo)
        if arrived is not None:
            arrived(done, len(points), 0, 0.0)
        run = self.run.at_prime(prime)
        learned = None if direct else self.learned
        derived = self._derived() if learned is None else None
        batches = self.batches(todo)
        tasks = [(run, [points[i] for i in batch], learned, derived) for batch in batches]
        if self.client is None:
            results = ((k, solve_points(*task)) for k, task in enumerate(tasks))
        else:
            results = ((k, task_result(future)) for k, future in
                       completed(self.client, solve_points, tasks))
        for k, (masters, rows, seconds, fallbacks) in results:
            assert masters is not None   # no batch is empty
            self.fallbacks += fallbacks
            self.take(masters, rows, points[batches[k][0]])
            for i, (targets, row) in zip(batches[k], rows):
                out[i] = row
                if self.store is not None:
                    self.store.add(prime, direct, points[i], masters, targets, row)
            self.solve_seconds += seconds
            self.n_points += len(rows)
            done += len(rows)
            if arrived is not None:
                arrived(done, len(points), len(rows), seconds)
        return out

    def _derived(self):
        """What was derived for the family, sent to the workers once: what
        the tasks without a learned object take."""
        if self.derived is None:
            derived = reduction.derive_for(self.run)
            self.derived = derived if self.client is None else scatter_once(self.client, derived)
        return self.derived

    def _kept(self, prime, points, direct):
        """The rows the points file holds (None where it holds none)."""
        out: list[Row | None] = [None] * len(points)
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

    def take(self, masters: list[str], rows: Sequence[tuple[list[str], Row]],
             where: dict[str, int]) -> None:
        if self.masters is None:
            self.masters, self.targets = masters, rows[0][0]
        if masters != self.masters:
            raise ReconstructionError("the masters differ between points: %s, then %s (near %s)"
                                      % (self.masters, masters, where))


def task_result(future: futures.Future[Any] | Future) -> Any:
    """The result of a worker's task; where the task failed,
    ReconstructionError says what failed on the worker (the other tasks are
    let go with the generator that yields them)."""
    try:
        return future.result()
    except Exception as exc:
        why = (str(exc).splitlines() or [""])[0]
        raise ReconstructionError("a task failed on a worker: %s: %s" % (type(exc).__name__, why)) from exc
