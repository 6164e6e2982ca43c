"""The elimination kernel as replace_sint shows it."""

import pytest

import ibp_solver_num as m
from support import P


@pytest.mark.parametrize(
    "var, eqs, expected",
    [
        (1, [], []),
        (1, [{1: 1}], []),
        # c = 4, p = 2: 7*2 - 4*5 = -6 at 3, 1*2 at 2, scaled by 1/2; a row
        # without the variable passes unchanged; a multiple of the pivot cancels.
        (1, [{1: 2, 3: 5}, {1: 4, 2: 1, 3: 7}, {2: 3}, {1: 6, 3: 15}], [{2: 1, 3: P - 3}, {2: 3}, {}]),
        (1, [{1: 1, 4: 2}, {1: 3, 5: 1}], [{4: 1, 5: 166667}]),
        (7, [{7: 1}, {7: 5}], [{}]),
        (1, [{1: 1, 2: 1}] * 3, [{}, {}]),
        (3, [{}, {2: 5}], [{2: 5}]),
        (1, [{2: 1}, {3: -1}], [{3: P - 1}]),
        (1, [{2: 1}, {3: 2}], [{3: 2}]),  # unchanged rows are not rescaled
        (-5, [{-5: 3, 0: 1}, {-9: 2, -5: 1}], [{-9: 1, 0: 166667}]),
        (-(2**31), [{-(2**31): 1, 2**31 - 1: 1}, {-(2**31): 2, 0: 1}], [{0: 1, 2**31 - 1: P - 2}]),
    ],
)
def test_eliminates_one_integral(var, eqs, expected):
    assert m.replace_sint(var, eqs) == expected


@pytest.mark.parametrize(
    "var, eqs, expected",
    [
        # A coefficient that is 0 modulo the prime is no term, wherever it stands.
        (1, [{1: -1, 2: 3}, {1: 1, 2: 3, 3: 1000003}], [{2: 1}]),
        (2, [{2: 1, 5: 1}, {2: 0, 4: 1}], [{4: 1}]),
        (2, [{2: 1, 5: 1}, {1: 0, 2: 1, 5: 3}], [{5: 1}]),
        (2, [{2: 1}, {2: 2 * P, 7: 3}], [{7: 3}]),
    ],
)
def test_zero_coefficients_are_no_terms(var, eqs, expected):
    assert m.replace_sint(var, eqs) == expected


@pytest.mark.parametrize(
    "var, eqs",
    [
        (1, [{2: 1}, {1: 1}]),
        (2, [{2: 0, 5: 1}, {2: 1, 4: 1}]),  # a zero pivot coefficient means the pivot lacks var
        (3, [{}, {2: 1}, {3: 1}]),  # the error comes at the first row holding var
    ],
)
def test_pivot_without_the_variable_raises_index_error(var, eqs):
    with pytest.raises(IndexError, match=r"^map::at($|\n)"):
        m.replace_sint(var, eqs)


def test_result_rows_cancel_the_variable_and_stay_in_the_span():
    # Every result is the row minus a multiple of the pivot, scaled: check by
    # substituting a random point of the solution space of the pivot.
    import random

    rng = random.Random(5)
    for _ in range(50):
        idx = rng.sample(range(-20, 20), 8)
        var = idx[0]
        pivot = {var: rng.randrange(1, P), **{i: rng.randrange(-P, P) for i in idx[1:4]}}
        rows = [{var: rng.randrange(1, P), **{i: rng.randrange(1, P) for i in rng.sample(idx[1:], 3)}} for _ in range(3)]
        out = m.replace_sint(var, [pivot, *rows])
        assert len(out) == 3
        for row, res in zip(rows, out):
            assert var not in res
            lead = min(res)
            assert res[lead] == 1
            # res is proportional to row - (row[var]/pivot[var]) * pivot
            f = row[var] * pow(pivot[var], -1, P) % P
            comb = {k: (row.get(k, 0) - f * pivot.get(k, 0)) % P for k in set(row) | set(pivot)}
            comb = {k: v for k, v in comb.items() if v}
            scale = pow(comb[lead], -1, P)
            assert res == {k: v * scale % P for k, v in sorted(comb.items())}
