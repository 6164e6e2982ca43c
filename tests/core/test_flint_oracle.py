"""solve_ibps against FLINT's dense reduced row echelon form modulo 1000003.

With the columns in ascending index order, the rows of the reduced row echelon form are the only
rows of the row space that hold one pivot column each; the solver's rows, scaled to leading
coefficient 1, must be exactly these.
"""

import random

import flint
import pytest

import ibp_solver_num
import reference as ref
from support import P


def oracle_rows(eqs):
    """{pivot index: row as a dict of its non-zero entries, leading coefficient 1}."""
    columns = sorted({k for eq in eqs for k, c in eq.items() if c % P})
    if not columns:
        return {}
    position = {k: j for j, k in enumerate(columns)}
    dense = [[0] * len(columns) for _ in eqs]
    for row, eq in zip(dense, eqs):
        for k, c in eq.items():
            if c % P:
                row[position[k]] = c % P
    reduced, rank = flint.nmod_mat(dense, P).rref()
    entries = [int(x) for x in reduced.entries()]
    width = len(columns)
    rows = {}
    for i in range(rank):
        row = {columns[j]: entries[i * width + j] for j in range(width) if entries[i * width + j]}
        rows[min(row)] = row
    return rows


def normalised_rows(solve, eqs):
    """Run `solve(eqs, False)`, check the shape of its rows, return them scaled like the oracle's."""
    rows = solve(eqs, False)
    pivots = [pivot for pivot, _ in rows]
    assert pivots == sorted(set(pivots), reverse=True)
    scaled = {}
    for pivot, eq in rows:
        assert list(eq) == sorted(eq) and eq and min(eq) == pivot
        assert all(0 < c < P for c in eq.values())
        inv = ref.inverse(eq[pivot])
        scaled[pivot] = {k: c * inv % P for k, c in eq.items()}
    return scaled


@pytest.mark.parametrize(
    ("n_equations", "n_unknowns", "terms"),
    [(50, 40, (2, 6)), (300, 200, (1, 4)), (300, 200, (3, 6)), (600, 400, (2, 5))],
)
@pytest.mark.parametrize("seed", range(3))
def test_solve_ibps_gives_reduced_row_echelon_form(seed, n_equations, n_unknowns, terms):
    eqs = ref.random_system(random.Random(seed), n_equations, n_unknowns, terms)
    expected = oracle_rows(eqs)
    got = normalised_rows(ibp_solver_num.solve_ibps, eqs)
    assert sorted(got) == sorted(expected)
    assert got == expected


def test_oracle_agrees_with_reference_model():
    eqs = ref.random_system(random.Random(7), 40, 30, (2, 5))
    assert normalised_rows(ref.solve_ibps, eqs) == oracle_rows(eqs)
