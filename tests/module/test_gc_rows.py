"""Returned rows stay visible to the garbage collector: a cycle through a row's dict is collected."""

import gc
import weakref

import pytest

import ibp_solver_num as m

EQS = [{1: 1, 2: 1}, {2: 1, 3: 5}]

ROWS = {
    "solve_ibps": lambda: m.solve_ibps(EQS, False),
    "gauss_fwd_elim": lambda: m.gauss_fwd_elim(m.ibps_to_blocks(EQS), False),
    "gauss_bwd_elim": lambda: m.gauss_bwd_elim([(2, {2: 1, 3: 5}), (1, {1: 1, 2: 1})], False),
}


class Holder:
    pass


@pytest.mark.parametrize("function", ROWS)
def test_a_cycle_through_a_returned_row_is_collected(function):
    rows = ROWS[function]()
    x = Holder()
    rows[0][1][99] = x
    x.back = rows
    alive = weakref.ref(x)
    del x, rows
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("function", ROWS)
def test_rows_are_tracked_as_the_interpreter_would_track_them(function):
    rows = ROWS[function]()
    # What the interpreter itself does with the same objects built in Python.
    twins = [(pivot, dict(eq)) for pivot, eq in rows]
    assert [(gc.is_tracked(r), gc.is_tracked(r[1])) for r in rows] == [
        (gc.is_tracked(t), gc.is_tracked(t[1])) for t in twins
    ]
