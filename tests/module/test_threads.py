"""The work on native data runs with the interpreter released: other Python threads run
during a long call, and calls on several threads at once give the serial results."""

import random
import sys
import threading
import time

import pytest

import ibp_solver_num as m
from ibpkit import cache
from systems import banded_with_combinations


@pytest.fixture(scope="module")
def dbox():
    return cache.generate("dbox", 2, 2)[0]


@pytest.fixture
def no_forced_switches():
    """The interpreter never takes the lock from a thread that holds it (the switch interval
    is made very long): another thread then runs only while the lock is let go."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize(
    "call",
    [
        lambda eqs: m.solve_ibps(eqs, False),
        lambda eqs: m.gauss_fwd_elim(m.ibps_to_blocks(eqs[: len(eqs) // 4]), False),
    ],
    ids=["solve_ibps", "gauss_fwd_elim"],
)
def test_another_thread_runs_during_a_call(dbox, no_forced_switches, call):
    counts = [0]
    go = threading.Event()
    done = threading.Event()

    def count():
        go.wait()
        while not done.is_set():
            counts[0] += 1
            # Lets go of the lock now and then, so that the call can take it back.
            if counts[0] % 1000 == 0:
                time.sleep(0)

    counter = threading.Thread(target=count)
    counter.start()
    go.set()
    # The counter waits for the lock from here on; it gets it only inside the call.
    result = call(dbox)
    during = counts[0]
    done.set()
    counter.join()
    assert during > 0
    assert result


def test_calls_on_several_threads_give_the_serial_results(dbox):
    rng = random.Random(11)
    dense = [{k: rng.randrange(1, 1000003) for k in rng.sample(range(300), 150)} for _ in range(300)]
    banded = banded_with_combinations(60000, 30000)
    cases = [
        (m.solve_ibps, (dbox, False)),
        (m.solve_ibps, (banded, False)),
        (m.solve_ibps, (dense, False)),
        (m.gauss_fwd_elim, (m.ibps_to_blocks(banded), False)),
        (m.gauss_bwd_elim, (m.gauss_fwd_elim(m.ibps_to_blocks(banded), False), True)),
        (m.replace_sint, (min(banded[0]), banded)),
        (m.ibps_to_blocks, (dbox,)),
    ]
    serial = [f(*args) for f, args in cases]
    results = [[None] * len(cases) for _ in range(3)]

    def worker(t):
        order = list(range(len(cases)))
        random.Random(t).shuffle(order)
        for i in order:
            f, args = cases[i]
            results[t][i] = f(*args)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert got == serial
