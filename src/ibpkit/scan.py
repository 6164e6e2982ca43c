"""The scan: a run reduced at many points, here or on a cluster, into its records file.

The command line, the records and resuming are told in docs/scan.md.
"""

from __future__ import annotations

import json
import os
import sys
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, BinaryIO, TextIO

from . import learn, reduction
from ._output import WriteError
from .cluster import batches, completed, scatter_once
from .points import make_point
from .progress import Progress
from .records import drop_incomplete_last_line, lock, pending_seeds
from .families import Derived
from .runs import Run

if TYPE_CHECKING:
    from .cluster import Workers

#: a point's outcome: (seed, record, None), or (seed, None, the error) for a point that raised
Outcome = tuple[int, dict[str, Any] | None, BaseException | str | None]


@dataclass
class ScanResult:
    resumed: list[int]        # seeds found in the file at the start
    reduced: list[int]        # seeds reduced and written by this run, in arrival order
    failed: dict[int, str]    # seed -> error message, for points that raised
    seconds: float            # wall time of the reductions
    damaged: list[str] = field(default_factory=list)   # messages on damaged lines of the file
    fallbacks: dict[int, str] = field(default_factory=dict)  # seed -> why the point was solved in full
    special: list[int] = field(default_factory=list)    # seeds of exact points with masters of their own
    cluster_seconds: float | None = None   # the command's time with starting and stopping its cluster

# The random point that exact points' masters are compared with.
GENERIC_SEED = 1


def run_scan(run: Run, seeds: Iterable[int], out: str | os.PathLike[str],
             client: Workers | None = None, task: Callable[..., dict[str, Any]] | None = None,
             progress: bool = True, stream: TextIO | None = None,
             learned: learn.Learned | None = None, generic: list[str] | None = None,
             point_seconds: float | None = None) -> ScanResult:
    """Reduce `run` at every point seed in `seeds` that `out` lacks, appending
    one line per point to `out` as results arrive.

    client: a dask.distributed Client to spread the points over its workers
            in batches (cluster.batches), or None to reduce them one after
            the other in this process.
    point_seconds: what a point costs, where known: no batch then takes
            much longer than cluster.BATCH_SECONDS, so that records arrive
            (and stay, should the scan be stopped) while it runs.
    task:   the function (run, seed) -> record run for each point (default
            reduce_point); with a client it must be importable by the workers.
    learned: what learn_run learned for `run`: the task is then called as
            task(run, seed, learned), and only the learned equations are
            solved; a point solved in full instead (an unlucky one) is
            reported on `stream` and in the result's fallbacks.
    generic: the master labels at a random point (generic_masters), for a
            run of exact points: a point whose masters differ is a special
            one, written with "special": true and reported on `stream` and
            in the result's special.

    The file is locked for the whole run: ScanFileBusy if another scan holds
    it.  Damaged lines of the file are reported on `stream` (default stderr,
    also without progress) and in the result, and their points reduced again.
    """
    seeds = _checked_seeds(seeds)
    task = reduction.reduce_point if task is None else task
    # Unbuffered: each line goes to the file as it is written, and a write
    # that fails (a full disk) fails there, leaving nothing to write later.
    with open(out, "ab", buffering=0) as f:
        lock(f, out)
        damaged: list[str] = []
        resumed, pending = pending_seeds(out, run, seeds, damaged)
        drop_incomplete_last_line(out, f)
        for message in damaged:
            _say(message, stream)
        bar = Progress(len(seeds), len(resumed), stream, progress)
        result = ScanResult(resumed, [], {}, 0.0, damaged)
        records = _RecordsFile(f, out, result, bar, generic, stream)
        start = time.perf_counter()
        try:
            for seed, record, error in _outcomes(run, pending, client, task, learned,
                                                 point_seconds):
                if error is not None:
                    records.fail(seed, error)
                else:
                    records.write(record)
        finally:
            result.seconds = time.perf_counter() - start
            bar.close()
    return result


def _checked_seeds(seeds: Iterable[int]) -> list[int]:
    """The point seeds as a list; ValueError if one repeats, TypeError if
    one is not an int."""
    seeds = list(seeds)
    if len(set(seeds)) != len(seeds):
        raise ValueError("point seeds repeat")
    for x in seeds:
        if isinstance(x, bool) or not isinstance(x, int):
            raise TypeError("point seeds must be ints")
    return seeds


def _say(text, stream):
    """Prints a line on `stream` (default stderr, looked up now)."""
    print(text, file=sys.stderr if stream is None else stream, flush=True)


@dataclass
class _RecordsFile:
    """The open records file of a scan, with its result and progress bar:
    each point's outcome is noted in all three."""

    f: BinaryIO         # the file, opened unbuffered for appending
    out: str | os.PathLike[str]   # its name, for errors
    result: ScanResult
    bar: Progress
    generic: list[str] | None   # the masters at a random point, for exact points
    stream: TextIO | None

    def write(self, record):
        """Appends a point's record as one line, first marking a special
        point and reporting it or a point solved in full."""
        result = self.result
        why = record.pop("fallback", None)
        if self.generic is not None and set(record["masters"]) != set(self.generic):
            record["special"] = True
            result.special.append(record["seed"])
            why = ("special point: its %d masters differ from the %d at a random point; "
                   "written with \"special\": true" % (len(record["masters"]), len(self.generic)))
        elif why is not None:
            result.fallbacks[record["seed"]] = why
        if why is not None:
            _say("point seed %d: %s" % (record["seed"], why), self.stream)
        line = (json.dumps(record, separators=(",", ":")) + "\n").encode("utf-8")
        try:
            while line:
                line = line[self.f.write(line):]
        except OSError as exc:
            raise WriteError("cannot write %s: %s" % (self.out, exc.strerror or exc)) from exc
        result.reduced.append(record["seed"])
        self.bar.step()

    def fail(self, seed, exc):
        """Notes a point that raised `exc` (or an error message)."""
        message = exc if isinstance(exc, str) else "%s: %s" % (type(exc).__name__, exc)
        self.result.failed[seed] = message
        self.bar.step(ok=False)


def _outcomes(run, pending, client, task, learned, point_seconds=None):
    """(seed, record, None), or (seed, None, error) for a point that raised,
    for every pending point seed as each is done: one after the other here,
    or in arrival order from the client's workers."""
    if client is None:
        for seed in pending:
            yield from run_batch(task, run, [seed], learned)
    elif pending:
        # what was learned (or else what was derived for the family) is sent
        # once to every worker, not once per task; the points go in batches,
        # so that a task costs the scheduler little against its points
        if learned is not None:
            shared = {"learned": scatter_once(client, learned)}
        else:
            shared = {"derived": scatter_once(client, reduction.derive_for(run))}
        split = batches(pending, client, point_seconds)
        for k, future in completed(client, run_batch, [(task, run, batch) for batch in split], **shared):
            try:
                yield from future.result()
            except Exception as exc:   # the batch's worker died too often
                yield from ((seed, None, exc) for seed in split[k])


def run_batch(task: Callable[..., dict[str, Any]], run: Run, seeds: Iterable[int],
              learned: learn.Learned | None = None,
              derived: Derived | None = None) -> list[Outcome]:
    """[(seed, record, None) or (seed, None, "error: message")] of
    task(run, seed[, learned]) at each seed: what a worker runs for one
    batch of a scan's points (a point that raises fails alone).  What was
    derived for the family arrives with what was learned, or as `derived`,
    and the run's family holds it here."""
    derived = getattr(learned, "derived", None) or derived
    if derived is not None:
        run = run.with_derived(derived)
    out: list[Outcome] = []
    for seed in seeds:
        try:
            record = task(run, seed) if learned is None else task(run, seed, learned)
        except Exception as exc:
            out.append((seed, None, "%s: %s" % (type(exc).__name__, exc)))
        else:
            out.append((seed, record, None))
    return out


def prepare_learned(run: Run, seed: int, path: str | None = None,
                    stream: TextIO | None = None) -> learn.Learned:
    """What learn_run learns for `run` at the random point drawn from `seed`
    (also for a run of exact points, which may be special ones), read from
    `path` instead if that file exists (ValueError if it was learned for
    another run), and written there otherwise.  Says what it did on
    `stream` (default stdout)."""
    stream = sys.stdout if stream is None else stream
    if path is not None and os.path.exists(path):
        learned = learn.Learned.load(path)
        learned.check(run)
        print("learned equations read from %s: %s" % (path, learned.describe()), file=stream, flush=True)
        return learned
    start = time.perf_counter()
    values = make_point(run.family, seed, run.prime)
    learned = reduction.learn_run(run, values)
    # saved before it is said to be: a write that fails says so alone
    if path is not None:
        learned.save(path)
    print("learned at the point drawn from seed %d in %.1f s: %s%s"
          % (seed, time.perf_counter() - start, learned.describe(),
             "; written to %s" % path if path is not None else ""), file=stream, flush=True)
    return learned


def generic_masters(run: Run) -> list[str]:
    """The master labels of `run`'s system at a random point of its prime
    (the point drawn from GENERIC_SEED), from a full solve: an exact point
    whose masters differ is a special one."""
    values = make_point(run.family, GENERIC_SEED, run.prime)
    return reduction.reduce_at(run, values)["masters"]
