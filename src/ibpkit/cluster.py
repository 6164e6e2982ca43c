"""Where points are reduced: this process, forked workers or a Dask cluster, as the scan and the reconstruction share them."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent import futures
from concurrent.futures.process import BrokenProcessPool
from typing import TYPE_CHECKING, Any, TextIO, TypeVar, Union

from .local_pool import ForkPool

if TYPE_CHECKING:
    from distributed import Client, Future

#: where points are reduced in other processes: a Dask client, or worker processes forked
#: from this one
Workers = Union["Client", ForkPool]

_T = TypeVar("_T")

#: worker processes of the default local workers
DEFAULT_WORKERS = 2
#: the times a task runs on forked workers that die under it before it fails
MAX_TRIES = 3
#: what forking DEFAULT_WORKERS worker processes, sending them their first
#: tasks and stopping them costs (measured: about 0.05 s; counted high)
START_SECONDS = 0.2


def choose_scheduler(scheduler: str | None, workers: int | None, seconds: float,
                     stream: TextIO | None = None) -> str | None:
    """The scheduler for a job whose points take about `seconds` in one
    process: `scheduler` as given, and for the default (`scheduler` and
    `workers` both None) "serial" where local worker processes would save
    less time than starting and stopping them costs, which is said on
    `stream` (default stderr)."""
    if scheduler is not None or workers is not None:
        return scheduler
    saved = seconds * (1.0 - 1.0 / DEFAULT_WORKERS)
    if saved > START_SECONDS:
        return None
    print("about %.2f s of points in one process, too little for %d worker processes to gain "
          "anything: running serially (--workers or --scheduler for workers)"
          % (seconds, DEFAULT_WORKERS), file=sys.stderr if stream is None else stream, flush=True)
    return "serial"


def worker_count(client: Workers) -> int:
    """The workers of a Dask client or a ForkPool (at least 1, for a
    scheduler whose workers have not joined yet)."""
    return max(1, len(client.scheduler_info().get("workers", {})))


#: the longest a batch of points should take, so that its records arrive
#: (and are kept) while the job runs
BATCH_SECONDS = 3.0


def batch_size(count: int, workers: int, share: int, seconds: float | None = None) -> int:
    """The points of a batch, for `count` points on `workers` workers: a
    worker's share of them divided by `share`, so that the scheduler's
    cost per task is spread over many points while the last batches still
    end together; but no more than BATCH_SECONDS of work at `seconds` a
    point, where that is known."""
    size = max(1, -(-count // (share * max(workers, 1))))
    if seconds is not None:
        size = min(size, max(1, int(BATCH_SECONDS / max(seconds, 1e-6))))
    return size


def batches(items: Sequence[_T], client: Workers, seconds: float | None = None
            ) -> list[Sequence[_T]]:
    """`items` in batches, one task each: eight per worker, each of at most
    BATCH_SECONDS at `seconds` a point (batch_size)."""
    size = batch_size(len(items), worker_count(client), 8, seconds)
    return [items[k:k + size] for k in range(0, len(items), size)]


@contextlib.contextmanager
def dask_client(scheduler: str | None, workers: int, dashboard: str | None = None,
                announce: bool = False) -> Iterator[Workers | None]:
    """Where the points go, for the commands' --scheduler and --workers: None
    for "serial" (this process); a Client of the scheduler at the address
    `scheduler` (SystemExit with "error: ..." if it cannot be reached); else
    `workers` processes forked from this one (local_pool.ForkPool), or, to
    serve a dashboard at `dashboard`, a Client of a Dask LocalCluster of
    `workers` single-threaded processes. With `announce`, says which."""
    if scheduler == "serial":
        yield None
        return
    if not scheduler and dashboard is None:
        try:
            pool = ForkPool(workers)
        except RuntimeError as exc:
            sys.exit("error: %s" % exc)
        with pool:
            if announce:
                print("%d worker process(es) forked from this one" % workers)
            yield pool
        return
    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler)
        except (OSError, ValueError) as exc:
            sys.exit("error: cannot reach the scheduler %s: %s" % (scheduler, exc))
        with client:
            if announce:
                count = len(client.scheduler_info()["workers"])
                print("scheduler %s: %d worker(s)%s" % (scheduler, count,
                      "" if count else "; the points wait until workers join"))
            yield client
        return
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      **cluster_dashboard(dashboard)) as cluster, Client(cluster) as client:
        if announce:
            print("LocalCluster: %d worker process(es)" % workers)
        yield client


def cluster_dashboard(address: str | None = None) -> dict[str, Any]:
    """LocalCluster's arguments for a dashboard at `address`, or for none.
    Without one, the scheduler's web server (which Dask starts even without a
    dashboard) takes a free port: its default 8787 may be held by anything
    else on the machine, which would fail the cluster's start."""
    if address is not None:
        return {"dashboard_address": address}
    return {"dashboard_address": ":0", "scheduler_kwargs": {"dashboard": False}}


def completed(client: Workers, function: Callable[..., Any], arguments: Iterable[Sequence[Any]],
              **shared: Any) -> Iterator[tuple[int, futures.Future[Any] | Future]]:
    """Run function(*args, **shared) on the cluster for every args in
    `arguments`; yield (k, future) for the k-th as each one finishes, so that
    its result (or its error, from future.result()) is taken in arrival
    order and let go once taken. `shared` values are sent as they are (a
    value made by scatter_once travels once per worker)."""
    if isinstance(client, ForkPool):
        yield from _completed_forked(client, function, arguments, shared)
        return
    from distributed import as_completed

    tasks = [client.submit(function, *args, pure=False, **shared) for args in arguments]
    index = {f.key: k for k, f in enumerate(tasks)}
    done = as_completed(tasks)
    del tasks   # let each result go once it is taken
    for future in done:
        yield index.pop(future.key), future


def _completed_forked(pool, function, arguments, shared):
    """completed() on a ForkPool. A worker that dies breaks the pool and
    every task then running on it: the pool forks new workers and those
    tasks run again, each up to MAX_TRIES times (as a Dask scheduler
    retries the tasks of a worker it lost)."""
    pending = dict(enumerate(arguments))
    tries = dict.fromkeys(pending, 0)
    while pending:
        index = {pool.submit(function, *pending[k], **shared): k for k in sorted(pending)}
        broken = False
        for future in futures.as_completed(list(index)):
            k = index.pop(future)
            if isinstance(future.exception(), BrokenProcessPool):
                broken = True
                tries[k] += 1
                if tries[k] < MAX_TRIES:
                    continue
            del pending[k]
            yield k, future
        if broken:
            pool.restart()


def scatter_once(client: Workers, value: object) -> Any:
    """`value` (one object, not a list or dict, which Dask would scatter
    item by item) sent once to every worker: a future that tasks take
    instead of a copy each."""
    return client.scatter(value, broadcast=True)
