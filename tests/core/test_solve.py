"""The whole reduction in one call."""

import gc
import random

import pytest

import ibp_solver_num as m
from support import P


@pytest.mark.parametrize(
    "eqs, expected",
    [
        ([], []),
        ([{}], []),
        ([{1: 2, 4: 5}], [(1, {1: 2, 4: 5})]),
        ([{3: P}], []),
        ([{3: 0, 4: 2}], [(4, {4: 2})]),
        ([{-1: 1, 2: 1}], [(-1, {-1: 1, 2: 1})]),
        ([{1: 1, 2: 1}, {1: 1, 2: 2, 3: 1}], [(2, {2: 1, 3: 1}), (1, {1: 1, 3: P - 1})]),
        (
            [{1: 1, 2: 1, 3: 1}, {1: 1, 2: 2, 3: 3}, {2: 1, 3: 2, 4: 1}],
            [(4, {4: 1}), (2, {2: 1, 3: 2}), (1, {1: 1, 3: P - 1})],
        ),
        ([{2: 1, 5: -1}, {}, {1: 4}], [(2, {2: 1, 5: P - 1}), (1, {1: 4})]),
        # Proportional and repeated equations leave one row, and no integral
        # is claimed to vanish.
        ([{1: 1, 2: 2}, {1: 3, 2: 6}, {1: 1, 2: 2}], [(1, {1: 1, 2: 2})]),
    ],
)
def test_reduces_to_one_row_per_pivot(eqs, expected):
    assert m.solve_ibps(eqs, False) == expected



def test_every_coefficient_of_a_large_result_is_written_exactly():
    # Rows already reduced come back as they are: many rows, coefficients both
    # recurring (-1, -2, 1/2, small ints) and distinct, integrals both shared
    # (the masters) and of one row only, more than the writer keeps at hand.
    rng = random.Random(5)
    common = [1, 2, 7, 256, 257, P - 1, P - 2, (P + 1) // 2]
    masters = [100000 + k for k in range(3)]
    eqs = []
    for i in range(20000):
        eq = {i: rng.choice(common + [rng.randrange(1, P)])}
        for k in rng.sample(masters, rng.randrange(1, 4)):
            eq[k] = rng.choice(common + [rng.randrange(1, P)] * 3)
        eqs.append(eq)
    expected = [(i, eqs[i]) for i in reversed(range(len(eqs)))]
    assert m.solve_ibps(eqs, False) == expected


def test_result_rows_are_tracked_as_the_interpreter_tracks_them():
    # A row's tuple stays tracked, as the interpreter keeps any tuple that
    # holds a dict (the caller may put any object into the dict); the dict of
    # ints is untracked, as the interpreter leaves it until a tracked object
    # goes in.
    eqs = [{1: 1, 2: 3}, {2: 1, 5: 7}, {3: 2}, {4: 1, 3: 5}]
    staged = m.gauss_bwd_elim(m.gauss_fwd_elim(m.ibps_to_blocks(eqs), False), False)
    for rows in (m.solve_ibps(eqs, False), staged):
        assert len(rows) == 4
        assert all(gc.is_tracked(row) and not gc.is_tracked(row[1]) for row in rows)


@pytest.mark.parametrize(
    "eqs, text",
    [
        ([], "Performing forward elimination on 0 blocks...\n\rBlocks left: 0 / 0    \n\n"
             "Performing back substitution on 0 rows...\n"),
        ([{}], "Performing forward elimination on 0 blocks...\n\rBlocks left: 0 / 0    \n\n"
               "Performing back substitution on 0 rows...\n"),
        ([{1: 2, 4: 5}], "Performing forward elimination on 1 blocks...\n\rBlocks left: 0 / 1    \n\n"
                         "Performing back substitution on 1 rows...\n\rRows solved: 1 / 1    "),
        (
            [{1: 1, 2: 1}, {1: 1, 2: 2, 3: 1}],
            "Performing forward elimination on 1 blocks...\n\rBlocks left: 1 / 1    \rBlocks left: 0 / 1    \n\n"
            "Performing back substitution on 2 rows...\n\rRows solved: 1 / 2    \rRows solved: 2 / 2    ",
        ),
    ],
)
def test_verbose_text(capfd, eqs, text):
    m.solve_ibps(eqs, True)
    assert capfd.readouterr().out == text
    m.solve_ibps(eqs, False)
    assert capfd.readouterr().out == ""


def random_system(rng, n_eqs, n_vars, terms, indices):
    eqs = []
    for _ in range(n_eqs):
        eqs.append({rng.choice(indices): rng.randrange(-(2**31), 2**31) for _ in range(terms)})
    # Redundant rows: combinations of earlier ones.
    for _ in range(n_eqs // 3):
        a, b = rng.sample(eqs, 2)
        ca, cb = rng.randrange(1, P), rng.randrange(1, P)
        comb = {k: (ca * a.get(k, 0) + cb * b.get(k, 0)) % P for k in set(a) | set(b)}
        eqs.append(comb)
    rng.shuffle(eqs)
    return eqs


@pytest.mark.parametrize("seed", range(6))
def test_stages_compose_to_the_pipeline_and_rows_solve_the_system(seed):
    rng = random.Random(seed)
    indices = rng.sample(range(-(2**31), 2**31), 40) + [-(2**31), 2**31 - 1]
    eqs = random_system(rng, 60, 40, 4, indices)
    rows = m.solve_ibps(eqs, False)
    assert rows == m.gauss_bwd_elim(m.gauss_fwd_elim(m.ibps_to_blocks(eqs), False), False)
    pivots = [p for p, _ in rows]
    assert pivots == sorted(pivots, reverse=True) and len(set(pivots)) == len(pivots)
    # Fully reduced: each row holds its pivot with coefficient 1 (or is a
    # never-touched row) and no other row's pivot.
    for p, eq in rows:
        assert min(eq) == p
        assert not (set(eq) - {p}) & set(pivots)
    # Every input equation is a combination of the rows: substituting the
    # rows' solution for the pivots makes it vanish for any free values.
    free = {i: rng.randrange(P) for i in indices}
    value = dict(free)
    for p, eq in rows:
        value[p] = -sum(c * free[i] for i, c in eq.items() if i != p) * pow(eq[p], -1, P) % P
    for eq in eqs:
        assert sum(c * value[i] for i, c in eq.items()) % P == 0
