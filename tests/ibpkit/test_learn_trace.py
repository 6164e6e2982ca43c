"""Learning by a dependency trace: the equations kept are those whose echelon rows
the targets' rows actually use; they alone give the whole system's reductions, in
any order they are stored, and a point where one of their coefficients vanishes
is solved in full."""

from pathlib import Path

import numpy as np
import pytest

import ibpkit
from ibpkit import _native, compiled_rules, families, learn, points, reduction, runs
from support import ctrl_c_child

P63 = 2**63 - 25
FAMILIES = Path(__file__).resolve().parents[2] / "examples" / "families"
README_TARGETS = "I(1,2,1,1,1,1,1,0,0);I(1,1,1,1,1,1,1,0,-1)"


def random_system(rng, rows, cols, density, prime):
    """(indptr, indices, data) of a random sparse system, its rows' columns ascending."""
    dense = (rng.random((rows, cols)) < density) * rng.integers(1, min(prime, 2**62), (rows, cols),
                                                                dtype=np.int64)
    indptr = np.concatenate([[0], np.cumsum((dense != 0).sum(axis=1))])
    return indptr, np.nonzero(dense)[1], dense[dense != 0].astype(np.uint64)


def alone(matrix, rows, prime):
    """The reduction of the rows `rows` of `matrix` by themselves."""
    indptr, indices, data = matrix
    at = np.concatenate([np.arange(indptr[e], indptr[e + 1]) for e in rows])
    ptr = np.concatenate([[0], np.cumsum([indptr[e + 1] - indptr[e] for e in rows])])
    return ibpkit.solve((ptr, indices[at], data[at]), prime)


def row_of(reduced, column, width):
    """The dense reduced row whose pivot is `column`, `width` entries long."""
    k = int(np.searchsorted(reduced.pivots, column))
    assert reduced.pivots[k] == column
    row = reduced.rows[[k]].toarray()[0]
    return np.pad(row, (0, width - len(row)))


@pytest.mark.parametrize("seed, prime", [(seed, prime) for seed in range(4) for prime in (1000003, P63)])
def test_traced_equations_alone_give_the_targets_rows(seed, prime):
    rng = np.random.default_rng(seed)
    cols = 60
    matrix = random_system(rng, 90, cols, 0.05, prime)
    full = ibpkit.solve(matrix, prime, origins=True)
    targets = rng.choice(full.pivots, 6, replace=False)
    marked = learn.needed_equations(full, matrix[0], matrix[1], targets)
    first = learn.traced_equations(matrix, cols, prime, marked, targets, refine=False)
    refined = learn.traced_equations(matrix, cols, prime, marked, targets)
    assert set(refined) <= set(first) <= set(marked)
    for kept in (first, refined):
        assert len(set(kept.tolist())) == len(kept)
        sub = alone(matrix, kept, prime)
        for t in targets:
            assert np.array_equal(row_of(sub, t, cols), row_of(full, t, cols))
    # the rows the trace reduces are the whole system's as well
    _, _, ptr, idx, val = _native.trace(*matrix, cols, prime, marked, targets)
    for k, t in enumerate(targets):
        row = np.zeros(cols, dtype=np.uint64)
        row[idx[ptr[k]:ptr[k + 1]]] = val[ptr[k]:ptr[k + 1]]
        assert np.array_equal(row, row_of(full, t, cols))


# Columns t, b, a, m (lead: the lowest column): t - a, t - b, a - m, b - a, all
# consistent with t = a = b = m. Whichever of the first two comes first among the
# equations that lead with t becomes t's row: t - a needs a - m alone, t - b needs
# b - a and then a - m.
LEADS_SHARED = (np.array([0, 2, 4, 6, 8]), np.array([0, 2, 0, 1, 2, 3, 1, 2]))


@pytest.mark.parametrize("prime", [1000003, P63])
@pytest.mark.parametrize("candidates, kept", [
    ([0, 1, 2, 3], [2, 0]),
    ([1, 0, 2, 3], [2, 3, 1]),
    ([3, 2, 1], [2, 3, 1]),
    ([2, 0], [2, 0]),
])
def test_the_kept_equations_depend_on_which_equation_comes_first(prime, candidates, kept):
    indptr, indices = LEADS_SHARED
    matrix = (indptr, indices, np.array([1, prime - 1] * 4, dtype=np.uint64))
    traced = learn.traced_equations(matrix, 4, prime, candidates, [0], refine=False)
    # kept in the order eliminated: by descending lead
    assert traced.tolist() == kept
    assert row_of(alone(matrix, traced, prime), 0, 4).tolist() == [1, 0, 0, prime - 1]


@pytest.mark.parametrize("args, message", [
    (dict(order=[0, 4]), "order names an equation out of range"),
    (dict(order=[1, 1]), "order names an equation twice"),
    (dict(targets=[4]), "a target column is out of range"),
    (dict(targets=[[0]]), "must be one-dimensional"),
    (dict(indptr=[0, 2, 4, 6, 9]), "do not describe compressed rows"),
])
def test_the_native_trace_refuses_bad_arguments(args, message):
    indptr, indices = LEADS_SHARED
    call = dict(indptr=indptr, indices=indices, data=np.ones(8, dtype=np.uint64), ncols=4, prime=1000003,
                order=[0, 1, 2, 3], targets=[0])
    call.update({k: np.array(v) for k, v in args.items()})
    with pytest.raises(ValueError, match=message):
        _native.trace(**call)


def kept_pairs(learned):
    return {(tuple(a), int(k)) for a, k in zip(learned.seeds.tolist(), learned.kinds.tolist())}


@pytest.mark.parametrize("family, r, s, targets, prime", [
    pytest.param("dbox", 1, 2, README_TARGETS, P63, marks=pytest.mark.slow),
    (str(FAMILIES / "box1m.yaml"), 1, 2, "I(2,1,1,1) sector{1,4}:r=1:s=1", 1000003),
    (str(FAMILIES / "sunrise1m.yaml"), 1, 3, "corner", P63),
])
def test_the_trace_keeps_part_of_what_the_mark_keeps_and_reduces_alike(family, r, s, targets, prime):
    run = runs.make_run(family, r, s, True, targets, prime)
    values = points.make_point(families.get_family(family), 1, prime)
    marked = learn.learn(run, values, selection="marked")
    traced = learn.learn(run, values)
    assert kept_pairs(traced) < kept_pairs(marked)
    for seed in (2, 3):
        full = reduction.reduce_point(run, seed)
        assert reduction.reduce_point(run, seed, traced) == full
        assert reduction.reduce_point(run, seed, marked) == full


@pytest.mark.slow
def test_the_readme_targets_keep_the_same_few_equations_at_r_1_and_3():
    values = points.make_point(families.get_family("dbox"), 1, P63)
    kept = []
    for r in (1, 3):
        run = runs.make_run("dbox", r, 2, True, README_TARGETS, P63)
        learned = learn.learn(run, values)
        kept.append(kept_pairs(learned))
        assert reduction.reduce_point(run, 7, learned) == reduction.reduce_point(run, 7)
    assert kept[0] == kept[1]


def test_learning_refuses_an_unknown_selection():
    run = runs.make_run("box", 1, 2, True, "I(2,1,1,1)", 1000003)
    with pytest.raises(ValueError, match="selection must be one of traced, marked, not 'all'"):
        learn.learn(run, points.make_point(families.get_family("box"), 1), selection="all")


@pytest.mark.parametrize("selection", learn.SELECTIONS)
def test_learned_files_serve_in_any_order_of_their_equations(tmp_path, selection):
    # files learned before the trace hold the mark's equations in ascending order;
    # the trace stores its own in the order it eliminated them
    run = runs.make_run("box", 2, 2, True, "I(2,1,1,1) I(1,1,1,0) I(1,2,1,1)", P63)
    learned = learn.learn(run, points.make_point(families.get_family("box"), 1, P63), selection=selection)
    path = tmp_path / "box.npz"
    learned.save(path)
    again = learn.Learned.load(path)
    turned = learn.Learned(again.settings, again.targets, again.seeds[::-1].copy(), again.kinds[::-1].copy(),
                           again.pivots, again.masters, again.full, again.family_hash)
    for seed in (4, 5):
        full = reduction.reduce_point(run, seed)
        assert reduction.reduce_point(run, seed, again) == full
        assert reduction.reduce_point(run, seed, turned) == full


def test_a_point_where_a_kept_coefficient_vanishes_is_solved_in_full():
    # modulo 101 some kept coefficients vanish; at d = 2 (seed 139) the whole
    # system loses two masters while the kept equations keep their pivots
    family = families.get_family("box")
    run = runs.make_run("box", 1, 2, True, "I(1,1,1,0) I(2,1,1,1) I(2,0,1,0)", 101)
    learned = learn.learn(run, points.make_point(family, 1, 101))
    plan = learn.laid_out(learned, family)
    rules = compiled_rules.compile_rules(family, 101)
    vanishing = []
    for seed in range(100, 160):
        values = compiled_rules.point_array(family, run.point_at(seed))
        if not plan.native.coefficients(rules, values).all():
            vanishing.append(seed)
            assert plan.native.solve(rules, values, generic=True) is None
    assert 139 in vanishing and plan.native.solve(
        rules, compiled_rules.point_array(family, run.point_at(139))) is not None
    for seed in vanishing:
        record = reduction.reduce_point(run, seed, learned)
        assert "degenerate" in record.pop("fallback")
        assert record == reduction.reduce_point(run, seed)


CHILD_INTERRUPT = """
import signal, sys, threading, time
import numpy as np
from ibpkit import _input, _native, cache, families

P63 = 2**63 - 25
system = cache.load_system(families.get_family("dbox"), 3, 2, 1, prime=P63)
indptr, indices, data, ncols = _input.read_matrix((system.ptr, system.idx, system.val), P63)
# every equation in the order it has: a trace of a minute or more
order = np.arange(system.n_equations)
targets = np.array([0])
go = threading.Event()
seen = []
armed = False
{ctrl_c}
{during}
assert stopped, "the trace was not stopped"
print("ok")
"""


@pytest.mark.slow
def test_ctrl_c_stops_a_long_trace():
    child = ctrl_c_child(CHILD_INTERRUPT, '_native.trace(indptr, indices, data, ncols, P63, order, targets)')
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-3000:]
