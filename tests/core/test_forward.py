"""Forward elimination in sweeps, with its progress lines on file descriptor 1."""

import os
import subprocess
import sys

import pytest

import ibp_solver_num as m
from support import P, importable_in_children


def lines(busy_counts, n):
    return "".join(f"\rBlocks left: {b} / {n}    " for b in busy_counts) + "\n"


CASES = [
    ([], [], [0]),
    ([(3, [{3: 5, 4: 1}])], [(3, {3: 5, 4: 1})], [0]),  # a pivot never reduced stays unscaled
    ([(3, [{3: 1, 4: 1}, {3: 1, 5: 1}])], [(4, {4: 1, 5: P - 1}), (3, {3: 1, 4: 1})], [1, 0]),
    # Proportional equations: the second cancels to the empty equation, which
    # drops out; no integral is proven zero.
    ([(3, [{3: 1, 4: 2}, {3: 2, 4: 4}])], [(3, {3: 1, 4: 2})], [1, 0]),
    ([(5, [{5: 1}, {5: 2}])], [(5, {5: 1})], [1, 0]),
    # The busy count can exceed N, the number of blocks given.
    (
        [(1, [{1: 1}, {1: 1, 2: 1}, {1: 1, 2: 1, 4: 1}, {1: 1, 3: 1}, {1: 1, 3: 1, 5: 1}])],
        [(5, {5: 1}), (4, {4: 1}), (3, {3: 1}), (2, {2: 1}), (1, {1: 1})],
        [1, 2, 0],
    ),
    ([(7, [{5: 1}])], [(5, {5: 1})], [0]),  # the pivot is recomputed from the equation
    # Blocks given with a repeated key merge at the regrouping and are reduced
    # in further sweeps; no equation is lost.
    ([(5, [{5: 1, 6: 1}]), (5, [{5: 2, 7: 1}])], [(6, {6: 1, 7: 500001}), (5, {5: 1, 6: 1})], [0, 1, 0]),
    ([(9, [{5: 1, 6: 1}]), (2, [{5: 1}])], [(6, {6: 1}), (5, {5: 1, 6: 1})], [0, 1, 0]),
    # An equation that lacks the block key passes through unchanged.
    (
        [(4, [{4: 1, 6: 1}, {5: 1}, {4: 2, 7: 1}])],
        [(6, {6: 1, 7: 500001}), (5, {5: 1}), (4, {4: 1, 6: 1})],
        [1, 0],
    ),
    ([(2, [{2: 1, 3: 1}, {}])], [(2, {2: 1, 3: 1})], [1, 0]),
    ([(2, []), (1, [{}])], [], [0]),
    # The caller's block order decides the pivot of block 4.
    (
        [(3, [{3: 1, 4: 1}, {3: 1, 4: 2, 6: 1}]), (4, [{4: 5, 6: 1}])],
        [(6, {6: 1}), (4, {4: 1, 6: 1}), (3, {3: 1, 4: 1})],
        [1, 1, 0],
    ),
    (
        [(4, [{4: 5, 6: 1}]), (3, [{3: 1, 4: 1}, {3: 1, 4: 2, 6: 1}])],
        [(6, {6: 1}), (4, {4: 5, 6: 1}), (3, {3: 1, 4: 1})],
        [1, 1, 0],
    ),
    ([(1, [{1: 3, 2: P}, {1: -1}])], [(1, {1: 3})], [1, 0]),  # zero coefficients are no terms
]


@pytest.mark.parametrize("blocks, expected, busy", CASES)
def test_rows_and_progress_lines(capfd, blocks, expected, busy):
    assert m.gauss_fwd_elim(blocks, True) == expected
    assert capfd.readouterr().out == lines(busy, len(blocks))
    assert m.gauss_fwd_elim(blocks, False) == expected
    assert capfd.readouterr().out == ""


def test_pivot_lacking_the_block_key_raises_and_writes_no_line_for_that_sweep(capfd):
    with pytest.raises(IndexError, match=r"^map::at($|\n)"):
        m.gauss_fwd_elim([(4, [{6: 1}, {4: 1, 6: 1}])], True)
    assert capfd.readouterr().out == ""


def test_chain_of_sweeps_on_a_banded_system(capfd):
    # Every equation couples neighbours; each sweep passes the work one block
    # up, so the sweep count grows with the system and the lines must match.
    n = 30
    eqs = [{i: 1, i + 1: i + 2} for i in range(n)] + [{0: 1, n: 1}]
    blocks = m.ibps_to_blocks(eqs)
    rows = m.gauss_fwd_elim(blocks, True)
    out = capfd.readouterr().out
    assert [p for p, _ in rows] == list(range(n, -1, -1))
    assert out.endswith("\rBlocks left: 0 / %d    \n" % n)
    assert out.count("\r") == n + 1


# A banded system with redundant equations, large enough for its sweeps to be
# shared out among threads; it prints the verbose results of both stages.
THREADED_RUN = """
import ibp_solver_num as m
from systems import banded_with_combinations
eqs = banded_with_combinations(6000, 4500)
print(m.gauss_fwd_elim(m.ibps_to_blocks(eqs), True))
print(m.solve_ibps(eqs, True))
"""


def run_with_threads(setting):
    env = dict(os.environ)
    env.pop("IBP_SOLVER_NUM_THREADS", None)
    if setting is not None:
        env["IBP_SOLVER_NUM_THREADS"] = setting
    return subprocess.run([sys.executable, "-c", THREADED_RUN], env=importable_in_children(env),
                          capture_output=True, text=True, check=True).stdout


def test_sweeps_give_the_same_rows_and_lines_on_any_number_of_threads():
    one = run_with_threads("1")
    assert one.count("Blocks left") > 20
    # Large settings are capped; unset or unusable ones fall back to the
    # processors available.
    for setting in ("2", "3", "100000", None, "0", "many"):
        assert run_with_threads(setting) == one, setting


WRITES_OF_A_VERBOSE_SOLVE = """
import sys
import ibp_solver_num as m

def writes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("syscw:")).split()[1])

eqs = [{i: 1, i + 1: 2} for i in range(20000)]
before = writes()
m.solve_ibps(eqs, True)
print(writes() - before, file=sys.stderr)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs the per-process I/O counts of Linux")
@pytest.mark.parametrize("unbuffered", [False, True])
def test_progress_lines_do_not_cost_a_system_call_each(unbuffered):
    # Some 20000 progress lines: a write per twentieth of a second rather
    # than per line, also under `python -u`, where the native standard output
    # is unbuffered.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    flags = ["-u"] if unbuffered else []
    run = subprocess.run([sys.executable, *flags, "-c", WRITES_OF_A_VERBOSE_SOLVE], env=env, capture_output=True,
                         text=True, check=True)
    lines = run.stdout.count("Rows solved") + run.stdout.count("Blocks left")
    assert lines > 20000
    # One write per 50 ms at most, and a few more at the ends of stages.
    assert int(run.stderr) < lines // 20
