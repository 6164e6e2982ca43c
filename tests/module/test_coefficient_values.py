"""Integers are read exactly: a number whose int() would truncate it is refused, never rounded."""

import decimal
import fractions

import numpy as np
import pytest

import ibp_solver_num as m


class Small(int):
    pass


# (value, read as; None where it is refused)
VALUES = [
    (fractions.Fraction(1, 2), None),
    (fractions.Fraction(7, 2), None),
    (fractions.Fraction(-5, 3), None),
    (decimal.Decimal("2.5"), None),
    (decimal.Decimal("-0.1"), None),
    (np.float32(2.5), None),
    (fractions.Fraction(4, 2), 2),
    (fractions.Fraction(-9, 3), -3),
    (decimal.Decimal("3"), 3),
    (decimal.Decimal("7.000"), 7),
    (np.float32(6.0), 6),
    (np.int64(5), 5),
    (np.int32(-4), -4),
    (Small(9), 9),
    (True, 1),
]

# Where an integer is read, and how the value read comes back.
PLACES = {
    "coefficient": (lambda v: m.ibps_to_blocks([{10: 1, 11: v}]), lambda r: r[0][1][0][11]),
    "key": (lambda v: m.ibps_to_blocks([{v: 1, 20: 1}]), lambda r: r[0][0]),
    "pivot": (lambda v: m.gauss_bwd_elim([(v, {30: 1})], False), lambda r: r[0][0]),
    # The integral eliminated: the result is only this one when it was read as int(v).
    "index": (lambda v: m.replace_sint(v, [{int(v): 1, 41: 1}, {int(v): 1, 42: 1}]), lambda r: r),
    "solve_ibps": (lambda v: m.solve_ibps([{v: 1, 50: 1}], False), lambda r: r[0][0]),
}


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("value, read_as", VALUES, ids=repr)
def test_integers_are_read_exactly_or_refused(place, value, read_as):
    call, read = PLACES[place]
    if read_as is None:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(value)
        return
    got = read(call(value))
    if place == "index":
        assert got == [{41: 1, 42: 1000002}]
    elif place == "coefficient":
        assert got == read_as % 1000003
    else:
        assert got == read_as
