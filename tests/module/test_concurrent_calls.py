"""Calls from several threads at once, switching often, each get their own results."""

import random
import sys
import threading
import time

import ibp_solver_num as m
import reference as ref


def test_calls_from_several_threads_all_get_their_own_results():
    rng = random.Random(7)

    def expected(name, *args):
        try:
            return getattr(ref, name)(*args)
        except IndexError:
            return IndexError

    work = []
    for t in range(4):
        eqs = ref.random_system(rng, 40, 30)
        blocks = ref.ibps_to_blocks(eqs)
        rows = ref.solve_ibps(eqs, False)[::-1]
        work.append(
            [
                ("solve_ibps", (eqs, False), expected("solve_ibps", eqs, False)),
                ("ibps_to_blocks", (eqs,), expected("ibps_to_blocks", eqs)),
                ("gauss_fwd_elim", (blocks, False), expected("gauss_fwd_elim", blocks, False)),
                ("gauss_bwd_elim", (rows, False), expected("gauss_bwd_elim", rows, False)),
                ("replace_sint", (t, eqs), expected("replace_sint", t, eqs)),
                ("solve_ibps", ([{1: 1}, {1: 1.5}], False), TypeError),
            ]
        )

    def slow(eqs):
        # Gives the other threads the interpreter in the middle of converting this argument.
        for e in eqs:
            time.sleep(0)
            yield e

    failures = []
    start = threading.Barrier(len(work))

    def worker(cases):
        start.wait()
        for round_ in range(30):
            for name, args, expected in cases:
                if round_ % 2 and isinstance(args[0], list) and args[0] and isinstance(args[0][0], dict):
                    args = (slow(args[0]),) + args[1:]
                try:
                    got = getattr(m, name)(*args)
                except (TypeError, IndexError) as exc:
                    got = type(exc)
                if got != expected:
                    failures.append((name, got, expected))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(cases,)) for cases in work]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert failures == []
