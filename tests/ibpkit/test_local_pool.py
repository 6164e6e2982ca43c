"""Forked worker processes (ibpkit.local_pool): the same results as one process, what was
learned read from the workers' own memory, no point lost with a worker, and Ctrl-C."""

import contextlib
import functools
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from ibpkit.runs import make_run
from ibpkit import cluster, reconstruct, reduction, runs, scan
from ibpkit.local_pool import ForkPool
from support import SANITIZED, die_once

pytestmark = pytest.mark.skipif(SANITIZED, reason="forked workers run the serial tests' native calls")


def lines(path):
    return sorted(Path(path).read_text().splitlines())


def test_a_scan_on_forked_workers_writes_the_serial_records(tmp_path):
    run = runs.make_run("box", 1, 2, True, "corner")
    seeds = list(range(1, 21))
    learned = reduction.learn_run(run, {"d": 1234567, "s": 7654321, "t": 1111111})
    scan.run_scan(run, seeds, tmp_path / "serial.jsonl", None, progress=False, learned=learned)
    with ForkPool(2) as pool:
        result = scan.run_scan(run, seeds, tmp_path / "pool.jsonl", pool, progress=False, learned=learned)
    assert sorted(result.reduced) == seeds and not result.failed
    assert lines(tmp_path / "pool.jsonl") == lines(tmp_path / "serial.jsonl")


def test_a_reconstruction_on_forked_workers_gives_the_serial_formulas():
    targets = "I(1,1,1,0);I(2,1,1,0);I(1,1,1,1)"
    serial = reconstruct.reconstruct(make_run("box", 1, 1, targets=targets), progress=False, seed=5)
    with ForkPool(2) as pool:
        forked = reconstruct.reconstruct(make_run("box", 1, 1, targets=targets), client=pool, progress=False, seed=5)
    assert forked.reductions == serial.reductions and forked.points == serial.points


class Unpicklable:
    """A scattered value that cannot travel: workers must read their copy."""

    value = 41

    def __reduce__(self):
        raise AssertionError("a scattered value was pickled")


def read_shared(k, shared):
    return k + shared.value, os.getpid()


def test_scattered_values_are_read_from_the_workers_memory():
    with ForkPool(2) as pool:
        shared = cluster.scatter_once(pool, Unpicklable())
        done = dict(cluster.completed(pool, read_shared, [(k,) for k in range(6)], shared=shared))
        results = [done[k].result() for k in range(6)]
    assert [r for r, _ in results] == [41 + k for k in range(6)]
    assert os.getpid() not in {pid for _, pid in results}


def test_a_thread_started_beside_the_workers_is_never_caught_by_a_fork():
    events = []

    def start():
        thread = threading.Thread(target=lambda: (time.sleep(0.3), events.append("thread done")))
        thread.start()
        events.append("thread started")
        return thread

    with ForkPool(2) as pool:
        pool.when_forked(start)
        assert events == []                        # not before the workers are forked
        pool.submit(os.getpid).result()
        assert events == ["thread started"]
        pool.scatter(1)                            # the next task forks workers anew ...
        pool.submit(os.getpid).result()
        assert events == ["thread started", "thread done"]   # ... once the thread is done


def always_die(run, seed):
    os.kill(os.getpid(), signal.SIGKILL)


def test_a_killed_worker_loses_no_point(tmp_path):
    run = runs.make_run("box", 1, 2, False, "plain")
    seeds = list(range(1, 13))
    with ForkPool(2) as pool:
        result = scan.run_scan(run, seeds, tmp_path / "pool.jsonl", pool, progress=False,
                               task=functools.partial(die_once, str(tmp_path), 4))
    assert (tmp_path / "killed").exists()
    assert sorted(result.reduced) == seeds and not result.failed
    scan.run_scan(run, seeds, tmp_path / "serial.jsonl", None, progress=False)
    assert lines(tmp_path / "pool.jsonl") == lines(tmp_path / "serial.jsonl")


def test_a_point_that_kills_every_worker_fails_instead_of_hanging(tmp_path):
    run = runs.make_run("box", 1, 2, False, "plain")
    with ForkPool(2) as pool:
        result = scan.run_scan(run, [1, 2], tmp_path / "pool.jsonl", pool, progress=False, task=always_die)
    assert sorted(result.failed) == [1, 2] and "BrokenProcessPool" in result.failed[1]


@pytest.mark.parametrize("to_group", [True, False], ids=["terminal", "parent-only"])
def test_ctrl_c_stops_the_command_and_its_workers(tmp_path, to_group):
    argv = [sys.executable, "-m", "ibpkit", "scan", "dbox", "--symmetries", "--points", "100000",
            "--workers", "2", "--out", str(tmp_path / "scan.jsonl")]
    # Ctrl-C as a terminal gives it, whatever this session does with it: a
    # shell's background job (and every process it starts) ignores SIGINT
    proc = subprocess.Popen(argv, cwd=tmp_path, start_new_session=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not _children(proc.pid):
            time.sleep(0.2)
        assert _children(proc.pid), "the workers never started"
        time.sleep(1.0)
        # Ctrl-C in a terminal reaches the whole group; kill -INT only the command
        (os.killpg if to_group else os.kill)(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()          # its pipes closed, not left to the collector
    assert proc.returncode == 130, err
    assert "interrupted" in err and "Traceback" not in err
    assert not _group_alive(proc.pid)


def test_workers_end_with_a_killed_command():
    code = ("import os, sys, time\n"
            "from ibpkit.local_pool import ForkPool\n"
            "pool = ForkPool(2)\n"
            "pool.submit(os.getpid).result()\n"
            "print(' '.join(str(p.pid) for p in pool._forked), flush=True)\n"
            "time.sleep(600)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        workers = [int(pid) for pid in proc.stdout.readline().split()]
        assert len(workers) == 2
        proc.kill()                     # no chance to close its pool
        proc.wait(timeout=60)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(_alive(pid) for pid in workers):
            time.sleep(0.1)
        assert not any(_alive(pid) for pid in workers)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.stdout.close()


def _alive(pid):
    try:
        state = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def _children(pid):
    try:
        return Path("/proc/%d/task/%d/children" % (pid, pid)).read_text().split()
    except OSError:
        return []


def _group_alive(pgid):
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                return True
    return False
