"""Worker processes forked from this one: a local cluster that starts in milliseconds.

A Dask LocalCluster takes about 4 s to start on a 2-core machine, and
sends what was learned to every worker, where it is laid out again. A
forked worker starts in a few milliseconds with this process's memory: the
family's rules, what was learned and its laid-out plan are there already.
ForkPool offers what the scan and the sampler use of a Dask client
(submit, scatter, the workers' count) over a ProcessPoolExecutor whose
workers are forked.

A value given to scatter stays in this process and is read by the workers
from their copy of its memory: workers are forked anew after each scatter,
so that they hold every scattered value. A worker's task stops on Ctrl-C
from the terminal as this process's work does; a pool left by an exception
(Ctrl-C in this process among them) ends its workers at once. A worker that dies breaks the pool: its tasks raise
BrokenProcessPool, and cluster.completed forks new workers and runs them
again.
"""

from __future__ import annotations

import contextlib
import itertools
import multiprocessing
import os
import signal
import threading
from collections.abc import Callable
from concurrent import futures
from multiprocessing.process import BaseProcess
from types import TracebackType
from typing import Any, TypeVar

_T = TypeVar("_T")

#: the values given to scatter, by token, in this process and its forks
_SHARED: dict = {}
_TOKENS = itertools.count()


class Shared:
    """A scattered value, named by its token: what a task receives in its
    place (it pickles in a few bytes), read back in the worker."""

    __slots__ = ("token",)

    def __init__(self, token: int) -> None:
        self.token = token


def _resolved(value):
    return _SHARED[value.token] if isinstance(value, Shared) else value


def _idle():
    """A worker ignores Ctrl-C between tasks, where it would end the worker
    with a traceback instead of stopping a task."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _start_worker(parent):
    """A new worker: it ignores Ctrl-C between tasks, and ends when the
    process that forked it ends, however that ends (killed, it could not
    close the pool): the workers hold their task queue open to each other,
    so none would ever see it close."""
    _idle()
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG, Linux
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:          # it ended before the line above
        os._exit(1)


def _call(function, args, kwargs):
    """function(*args, **kwargs) in a worker, with scattered values read
    from the worker's memory; Ctrl-C stops it."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return function(*[_resolved(a) for a in args], **{k: _resolved(v) for k, v in kwargs.items()})
    finally:
        _idle()


class ForkPool:
    """`workers` forked worker processes, used as a context manager."""

    def __init__(self, workers: int) -> None:
        if "fork" not in multiprocessing.get_all_start_methods():
            raise RuntimeError("worker processes cannot be forked on this system: give --scheduler "
                               "the address of a Dask scheduler, or serial")
        self.workers = workers
        self._executor: futures.ProcessPoolExecutor | None = None
        self._forked: list[BaseProcess] = []
        self._tokens: list[int] = []
        # thread starters, for when the workers are forked
        self._when_forked: list[Callable[[], threading.Thread]] = []
        self._threads: list[threading.Thread] = []       # threads started beside the workers

    def __enter__(self) -> ForkPool:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close(cancel=kind is not None)

    def close(self, cancel: bool = False) -> None:
        """Stops the workers; with `cancel` (the caller stopped on an error
        or Ctrl-C), at once: their tasks' results would not be taken, and
        results are kept only by the caller, so nothing is lost with them."""
        if self._executor is not None:
            if cancel:
                for process in self._forked:
                    with contextlib.suppress(OSError):
                        process.terminate()
            self._executor.shutdown(wait=True, cancel_futures=cancel)
            self._executor = None
        for token in self._tokens:
            _SHARED.pop(token, None)
        self._tokens = []

    def restart(self) -> None:
        """Forks new workers at the next task (after a worker died)."""
        if self._executor is not None:
            self._executor.shutdown(wait=True, cancel_futures=True)
            self._executor = None

    def submit(self, function: Callable[..., _T], *args: Any, **kwargs: Any) -> futures.Future[_T]:
        kwargs.pop("pure", None)   # a Dask setting; every task here runs once
        if self._executor is None:
            # A thread of this process that is importing modules holds their
            # locks, and a forked worker would keep them held for good.
            for thread in self._threads:
                thread.join()
            before = set(multiprocessing.active_children())
            self._executor = futures.ProcessPoolExecutor(
                self.workers, mp_context=multiprocessing.get_context("fork"),
                initializer=_start_worker, initargs=(os.getpid(),))
            future = self._executor.submit(_call, function, args, kwargs)
            # the workers are forked at the first task: this pool's are the new children
            self._forked = [p for p in multiprocessing.active_children() if p not in before]
            for start in self._when_forked:
                self._threads.append(start())
            self._when_forked = []
            return future
        return self._executor.submit(_call, function, args, kwargs)

    def when_forked(self, start: Callable[[], threading.Thread]) -> None:
        """Calls start(), which starts a thread and returns it, once the
        workers are forked (at once if they are): work that this process
        can do beside them, which a fork must not catch halfway. Workers
        forked later wait for the thread to end first."""
        if self._executor is None:
            self._when_forked.append(start)
        else:
            self._threads.append(start())

    def scatter(self, value: object, broadcast: bool = True) -> Shared:
        """`value`, held for the workers; workers forked before are replaced."""
        token = next(_TOKENS)
        _SHARED[token] = value
        self._tokens.append(token)
        self.restart()
        return Shared(token)

    def scheduler_info(self) -> dict[str, dict[str, dict[str, Any]]]:
        return {"workers": {"fork-%d" % k: {} for k in range(self.workers)}}
