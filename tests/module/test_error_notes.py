"""A refused argument's TypeError says where it is refused (a note), and stays short; a missing pivot
row is named; interrupts raised by the caller's own conversion methods pass through."""

import decimal
import fractions

import pytest

import ibp_solver_num as m


def note_of(call):
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        call()
    notes = getattr(info.value, "__notes__", [])
    assert len(notes) == 1
    return notes[0]


def with_bad(n, at, eq):
    eqs = [{i: 1, i + 1: 2} for i in range(n)]
    eqs[at] = eq
    return eqs


# (call, note)
REFUSALS = {
    "key str": (lambda: m.solve_ibps(with_bad(50, 17, {"a": 1}), False), "equations[17]: key 'a' is not an integer"),
    "coefficient too wide": (
        lambda: m.solve_ibps(with_bad(20, 7, {3: 2**31}), False),
        "equations[7]: coefficient 2147483648 of key 3 does not fit in 32 bits",
    ),
    "key too wide": (lambda: m.solve_ibps([{1: 1}, {-(2**31) - 1: 1}], False),
                     "equations[1]: key -2147483649 does not fit in 32 bits"),
    "coefficient fraction": (
        lambda: m.ibps_to_blocks(with_bad(5, 3, {1: 1, 2: fractions.Fraction(1, 2)})),
        "equations[3]: coefficient Fraction(1, 2) of key 2 is not an integer",
    ),
    "equation not a dict": (lambda: m.ibps_to_blocks([{1: 1}, [1, 2]]), "equations[1]: expected a dict, got list"),
    "equations not a list": (lambda: m.solve_ibps(5, False), "equations: expected a list, got int"),
    "replace_sint index": (lambda: m.replace_sint("x", [{1: 1}]), "index: 'x' is not an integer"),
    "replace_sint equation": (
        lambda: m.replace_sint(1, [{1: 1}, {1: 2, 2: decimal.Decimal("0.5")}]),
        "equations[1]: coefficient Decimal('0.5') of key 2 is not an integer",
    ),
    "block equation key": (
        lambda: m.gauss_fwd_elim([(1, [{1: 1}]), (2, [{2: 1}, {2: 1, 3.5: 1}])], False),
        "blocks[1][1][1]: key 3.5 is not an integer",
    ),
    "block pivot": (lambda: m.gauss_fwd_elim([(1, [{1: 1}]), ("p", [{2: 1}])], False),
                    "blocks[1][0]: pivot 'p' is not an integer"),
    "block of three": (lambda: m.gauss_fwd_elim([(1, [{1: 1}], 3)], False),
                       "blocks[0]: expected a pair (pivot, ...), got tuple of 3 items"),
    "block equations not a list": (lambda: m.gauss_fwd_elim([(1, {1: 1})], False),
                                   "blocks[0][1]: expected a list, got dict"),
    "row coefficient": (lambda: m.gauss_bwd_elim([(7, {7: 1}), (5, {5: 1, 6: None})], False),
                        "rows[1][1]: coefficient None of key 6 is not an integer"),
    "row pivot too wide": (lambda: m.gauss_bwd_elim([(2**40, {7: 1})], False),
                           "rows[0][0]: pivot 1099511627776 does not fit in 32 bits"),
    "row not a pair": (lambda: m.gauss_bwd_elim([(7, {7: 1}), 5], False),
                       "rows[1]: expected a pair (pivot, ...), got int"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_say_where(case):
    call, note = REFUSALS[case]
    assert note_of(call) == note


def test_a_refusal_in_a_long_list_stays_short_and_names_the_equation():
    eqs = with_bad(10_000, 1234, {"a": 1})
    note = note_of(lambda: m.solve_ibps(eqs, False))
    assert note == "equations[1234]: key 'a' is not an integer"
    with pytest.raises(TypeError) as info:
        m.solve_ibps(eqs, False)
    text = str(info.value)
    assert len(text) <= 5000
    assert text.startswith("solve_ibps(): incompatible function arguments.")
    assert "Invoked with: [{0: 1, 1: 2}" in text and " ... " in text
    assert text.endswith("}], False")


@pytest.mark.parametrize(
    "call, note",
    [
        (lambda: m.gauss_bwd_elim([(4, {6: 1}), (2, {2: 1, 4: 1})], False),
         "rows[0]: the pivot row of integral 4 does not hold integral 4, which a later row holds"),
        (lambda: m.replace_sint(1, [{2: 1}, {1: 1}]),
         "equations[0]: the pivot row of integral 1 does not hold integral 1, which a later row holds"),
        (lambda: m.gauss_fwd_elim([(4, [{6: 1}, {4: 1, 6: 1}])], False),
         "blocks: the block of integral 4 starts with an equation without integral 4, "
         "which another equation of the block holds"),
    ],
)
def test_a_missing_pivot_names_the_row(call, note):
    with pytest.raises(IndexError) as info:
        call()
    assert type(info.value) is IndexError and str(info.value) == "map::at"
    assert info.value.__notes__ == [note]


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __hash__(self):
        return 1


PLACES = {
    "key": lambda v: m.solve_ibps([{1: 1}, {v: 1}], False),
    "coefficient": lambda v: m.ibps_to_blocks([{1: v}]),
    "index": lambda v: m.replace_sint(v, []),
    "pivot": lambda v: m.gauss_bwd_elim([(v, {1: 1})], False),
}


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupts_from_index_pass_through(place, kind):
    exc = kind("from __index__")
    with pytest.raises(kind) as info:
        PLACES[place](Raising(exc))
    assert info.value is exc


def test_a_call_from_inside_a_conversion_keeps_the_outer_note():
    class Reentrant:
        def __index__(self):
            with pytest.raises(TypeError):
                m.solve_ibps([{"inner": 1}], False)
            return 3

        def __hash__(self):
            return 2

    note = note_of(lambda: m.solve_ibps([{Reentrant(): 1}, {"outer": 1}], False))
    assert note == "equations[1]: key 'outer' is not an integer"
