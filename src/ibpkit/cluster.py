"""Where points are reduced: this process, or a Dask cluster that the scan and the reconstruction share."""

from __future__ import annotations

import contextlib
import sys

#: worker processes of the default LocalCluster
DEFAULT_WORKERS = 2
#: what starting and stopping a LocalCluster of DEFAULT_WORKERS costs on a
#: 2-core machine (measured: about 4 s to start, 1 s to stop)
CLUSTER_SECONDS = 5.0


def choose_scheduler(scheduler, workers, seconds, stream=None):
    """The scheduler for a job whose points take about `seconds` in one
    process: `scheduler` as given, and for the default (`scheduler` and
    `workers` both None) "serial" where a LocalCluster's workers would save
    less time than starting and stopping them costs, which is said on
    `stream` (default stderr)."""
    if scheduler is not None or workers is not None:
        return scheduler
    saved = seconds * (1.0 - 1.0 / DEFAULT_WORKERS)
    if saved > CLUSTER_SECONDS:
        return None
    print("about %.1f s of points in one process, less than a LocalCluster of %d workers takes to "
          "start and stop (about %.0f s): running serially (--workers or --scheduler for a cluster)"
          % (seconds, DEFAULT_WORKERS, CLUSTER_SECONDS), file=sys.stderr if stream is None else stream,
          flush=True)
    return "serial"


def batches(items, client):
    """`items` in batches, one task each: eight per worker, so that the
    scheduler's cost per task is spread over many points while the last
    batches still end together."""
    workers = max(1, len(client.scheduler_info().get("workers", {})))
    size = max(1, -(-len(items) // (8 * workers)))
    return [items[k:k + size] for k in range(0, len(items), size)]


@contextlib.contextmanager
def dask_client(scheduler, workers, dashboard=None, announce=False):
    """Where the points go, for the commands' --scheduler and --workers: None
    for "serial" (this process); a Client of the scheduler at the address
    `scheduler` (SystemExit with "error: ..." if it cannot be reached); else
    a Client of a LocalCluster of `workers` single-threaded processes, with
    its dashboard at `dashboard` if given. With `announce`, says which."""
    if scheduler == "serial":
        yield None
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


def cluster_dashboard(address=None):
    """LocalCluster's arguments for a dashboard at `address`, or for none.
    Without one, the scheduler's web server (which Dask starts even without a
    dashboard) takes a free port: its default 8787 may be held by anything
    else on the machine, which would fail the cluster's start."""
    if address is not None:
        return {"dashboard_address": address}
    return {"dashboard_address": ":0", "scheduler_kwargs": {"dashboard": False}}


def completed(client, function, arguments, **shared):
    """Run function(*args, **shared) on the cluster for every args in
    `arguments`; yield (k, future) for the k-th as each one finishes, so that
    its result (or its error, from future.result()) is taken in arrival
    order and let go once taken. `shared` values are sent as they are (a
    future made by client.scatter travels once per worker)."""
    from distributed import as_completed

    futures = [client.submit(function, *args, pure=False, **shared) for args in arguments]
    index = {f.key: k for k, f in enumerate(futures)}
    done = as_completed(futures)
    del futures   # let each result go once it is taken
    for future in done:
        yield index.pop(future.key), future


def scatter_once(client, value):
    """`value` (one object, not a list or dict, which Dask would scatter
    item by item) sent once to every worker: a future that tasks take
    instead of a copy each."""
    return client.scatter(value, broadcast=True)
