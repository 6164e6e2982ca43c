"""Extreme systems: the extremes of the index and coefficient range, a million terms or
equations, chains ten thousand deep, and systems whose rows fill in."""

import random

import pytest

import ibp_solver_num as m
import reference as ref
from support import INT32_MAX, INT32_MIN, SANITIZED, P

# The million-element extremes run at a tenth of their size under the sanitizer: they check
# memory safety there, which needs the same paths, not the same size.
MILLION = 10**5 if SANITIZED else 10**6


def test_extreme_indices_and_coefficients_in_one_system():
    lo, hi = INT32_MIN, INT32_MAX
    eqs = [
        {lo: hi, 0: -hi, hi: lo},
        {lo: lo, hi: 1},
        {lo: -hi, 5: hi, hi: hi},
        {0: lo, 5: -hi},
        {hi: lo, 5: 1},
        {lo: P, hi: -P},
    ]
    blocks = ref.ibps_to_blocks(eqs)
    rows = ref.gauss_fwd_elim(blocks, False)
    assert m.ibps_to_blocks(eqs) == blocks
    assert m.gauss_fwd_elim(blocks, False) == rows
    assert m.gauss_bwd_elim(rows, False) == ref.gauss_bwd_elim(rows, False)
    assert m.solve_ibps(eqs, False) == ref.solve_ibps(eqs, False)
    for var in (lo, hi, 0):
        ordered = sorted(eqs, key=lambda e: var not in e)  # a pivot that holds var
        assert m.replace_sint(var, ordered) == ref.replace_sint(var, ordered)


@pytest.mark.slow
def test_one_equation_with_a_million_terms():
    n = MILLION
    rng = random.Random(1)
    eq = {k: rng.randint(INT32_MIN, INT32_MAX) for k in rng.sample(range(INT32_MIN, INT32_MAX), n)}
    other = {k: rng.choice((-1, 1, INT32_MAX)) for k in eq}
    leading = min(eq)
    assert m.solve_ibps([eq], False) == [(leading, {k: eq[k] % P for k in sorted(eq) if eq[k] % P})]
    assert m.replace_sint(leading, [eq, other]) == ref.replace_sint(leading, [eq, other])


@pytest.mark.slow
def test_a_million_one_term_equations():
    n = MILLION
    eqs = [{k: k - n // 2} for k in range(n)]
    expected = [(k, {k: (k - n // 2) % P}) for k in range(n - 1, -1, -1) if (k - n // 2) % P]
    assert m.solve_ibps(eqs, False) == expected
    # The same integrals over and over: every block cancels down to its first equation.
    repeated = [{k % 1000: k // 1000 + 1} for k in range(n)]
    assert m.solve_ibps(repeated, False) == [(k, {k: 1}) for k in range(999, -1, -1)]


def test_forward_elimination_chain_ten_thousand_deep():
    # One extra row in block 0 is carried through every block in turn, one sweep each.
    n = 10**4
    pivots = [{k: 1, k + 1: 1} for k in range(n)]
    eqs = pivots + [{0: 1, n + 1: 1}]
    sign = lambda k: 1 if k % 2 == 0 else P - 1  # noqa: E731
    rows = m.gauss_fwd_elim(m.ibps_to_blocks(eqs), False)
    assert rows == [(n, {n: 1, n + 1: sign(n)})] + [(k, pivots[k]) for k in range(n - 1, -1, -1)]
    assert m.solve_ibps(eqs, False) == [(k, {k: 1, n + 1: sign(k)}) for k in range(n, -1, -1)]


def test_back_substitution_chain_ten_thousand_deep():
    n = 10**4
    rows = [(k, {k: 2, k + 1: 2}) for k in range(n, -1, -1)]
    sign = lambda k: 1 if (n - k) % 2 == 0 else P - 1  # noqa: E731
    assert m.gauss_bwd_elim(rows, False) == [(n, {n: 2, n + 1: 2})] + [
        (k, {k: 1, n + 1: sign(k)}) for k in range(n - 1, -1, -1)
    ]


def rref_rows(eqs):
    """The reduced echelon form of a system, as rows (pivot, {index: coefficient}), pivots descending."""
    flint = pytest.importorskip("flint")
    columns = sorted({k for e in eqs for k in e})
    where = {k: j for j, k in enumerate(columns)}
    mat = flint.nmod_mat(len(eqs), len(columns), P)
    for i, e in enumerate(eqs):
        for k, c in e.items():
            mat[i, where[k]] = c % P
    reduced, rank = mat.rref()
    rows = []
    for i in range(rank):
        eq = {columns[j]: int(reduced[i, j]) for j in range(len(columns)) if int(reduced[i, j])}
        rows.append((min(eq), eq))
    return rows[::-1]


def arrowhead(n, masters=5):
    """A dense first row and n rows {0, k}: eliminating index 0 fills every row in completely."""
    rng = random.Random(n)
    first = {k: rng.randint(1, P - 1) for k in range(n + 1 + masters)}
    return [first] + [{0: 1, k: rng.randint(1, P - 1)} for k in range(1, n + 1)]


def half_dense(n_equations, n_unknowns, seed=3):
    rng = random.Random(seed)
    return [
        {k: rng.choice((-5, -4, -3, -2, -1, 1, 2, 3, 4, 5)) for k in rng.sample(range(n_unknowns), n_unknowns // 2)}
        for _ in range(n_equations)
    ]


def monic(rows):
    out = []
    for pivot, eq in rows:
        inv = ref.inverse(eq[pivot])
        out.append((pivot, {k: c * inv % P for k, c in eq.items()}))
    return out


@pytest.mark.parametrize("eqs", [arrowhead(300), half_dense(300, 310)], ids=["arrowhead", "half-dense"])
def test_systems_whose_rows_fill_in(eqs):
    expected = rref_rows(eqs)
    solved = m.solve_ibps(eqs, False)
    assert monic(solved) == expected
    rows = m.gauss_fwd_elim(m.ibps_to_blocks(eqs), False)
    assert [p for p, _ in rows] == [p for p, _ in expected]
    assert rref_rows([e for _, e in rows]) == expected
    assert m.gauss_bwd_elim(rows, False) == solved
