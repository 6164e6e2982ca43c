"""Grouping equations into blocks by their leading integral."""

import pytest

import ibp_solver_num as m
from support import P


@pytest.mark.parametrize(
    "eqs, expected",
    [
        ([], []),
        ([{}, {}], []),
        ([{3: 1, 5: 2}, {5: 1}, {3: 7}], [(5, [{5: 1}]), (3, [{3: 1, 5: 2}, {3: 7}])]),
        ([{2: -1}], [(2, [{2: P - 1}])]),
        ([{2: P, 4: 1}], [(4, [{4: 1}])]),  # a zero coefficient is no term, so 4 leads
        ([{3: 0}], []),
        ([{3: 1}, {-1: 4, 3: 1}], [(3, [{3: 1}]), (-1, [{-1: 4, 3: 1}])]),
        ([{4: 1}, {4: 1}], [(4, [{4: 1}, {4: 1}])]),
        ([{6: 1}, {}, {2: 1}, {}, {6: 2}], [(6, [{6: 1}, {6: 2}]), (2, [{2: 1}])]),
        ([{2**31 - 1: 1}, {-(2**31): 1}], [(2**31 - 1, [{2**31 - 1: 1}]), (-(2**31), [{-(2**31): 1}])]),
    ],
)
def test_groups_by_leading_index_largest_first(eqs, expected):
    assert m.ibps_to_blocks(eqs) == expected
