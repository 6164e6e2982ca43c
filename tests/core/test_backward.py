"""Back substitution over pivot rows."""

import pytest

import ibp_solver_num as m
from support import P


def lines(n):
    return "".join(f"\rRows solved: {k} / {n}    " for k in range(1, n + 1))


CASES = [
    ([], []),
    ([(9, {9: 5})], [(9, {9: 5})]),  # not rescaled
    ([(9, {9: -1, 10: 2 * P})], [(9, {9: P - 1})]),
    ([(9, {9: P, 2: -1})], [(9, {2: P - 1})]),
    ([(5, {5: 2, 7: 4}), (7, {7: 1, 9: 3})], [(5, {5: 2, 7: 4}), (7, {7: 1, 9: 3})]),
    ([(7, {7: 1, 9: 3}), (5, {5: 2, 7: 4})], [(7, {7: 1, 9: 3}), (5, {5: 1, 9: 999997})]),
    (
        [(9, {9: 1, 10: 1}), (7, {7: 1, 9: 1, 11: 2}), (5, {5: 3, 7: 1, 9: 1})],
        [(9, {9: 1, 10: 1}), (7, {7: 1, 10: P - 1, 11: 2}), (5, {5: 1, 11: 666668})],
    ),
    # A row dependent on an earlier one cancels to the empty equation.
    ([(4, {4: 3, 6: 1}), (4, {4: 6, 6: 2})], [(4, {4: 3, 6: 1}), (4, {})]),
    ([(4, {6: 1}), (2, {2: 1, 3: 1})], [(4, {6: 1}), (2, {2: 1, 3: 1})]),
    # The pivot index is returned unchanged even when not in its equation.
    ([(8, {1: 2, 3: 1}), (0, {0: 1, 9: 1})], [(8, {1: 2, 3: 1}), (0, {0: 1, 9: 1})]),
    # Rows in any order: each is reduced only by the rows before it, and a
    # row's pivot need not be its leading index.
    (
        [(4, {3: 1, 4: 1}), (3, {3: 1, 5: 1}), (1, {1: 1, 3: 1, 4: 2})],
        [(4, {3: 1, 4: 1}), (3, {3: 1, 5: 1}), (1, {1: 1, 5: 1})],
    ),
]


@pytest.mark.parametrize("rows, expected", CASES)
def test_rows_and_progress_lines(capfd, rows, expected):
    assert m.gauss_bwd_elim(rows, True) == expected
    assert capfd.readouterr().out == lines(len(rows))
    assert m.gauss_bwd_elim(rows, False) == expected
    assert capfd.readouterr().out == ""


def test_row_whose_pivot_is_missing_from_its_equation_raises_when_used():
    with pytest.raises(IndexError, match=r"^map::at($|\n)"):
        m.gauss_bwd_elim([(4, {6: 1}), (2, {2: 1, 4: 1})], False)
    with pytest.raises(IndexError, match=r"^map::at($|\n)"):
        m.gauss_bwd_elim([(4, {}), (2, {2: 1, 4: 1})], False)


def test_long_chain_is_fully_substituted():
    # Row k expresses k through k+1; after back substitution every row
    # expresses its pivot through the last integral alone.
    n = 2000
    rows = [(k, {k: 1, k + 1: P - 2}) for k in range(n, 0, -1)]
    out = m.gauss_bwd_elim(rows, False)
    for k, eq in out:
        assert eq == {k: 1, n + 1: P - pow(2, n + 1 - k, P)}
