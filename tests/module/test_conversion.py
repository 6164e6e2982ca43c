"""What the boundary accepts, what it refuses, and that it never alters the caller's objects."""

import collections
import copy
import functools
import types

import pytest

import ibp_solver_num as m


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class IntOnly:
    def __int__(self):
        return 3

    # Without __index__, a value is read through int() only when that gives the value itself.
    def __eq__(self, other):
        return other == 3

    __hash__ = object.__hash__


class Truthy:
    def __init__(self, v):
        self.v = v

    def __bool__(self):
        return self.v


class ItemsMapping:
    """Not a dict, but subscriptable with a callable items()."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def items(self):
        return self.d.items()


def test_integer_rule_extremes_are_accepted():
    assert m.replace_sint(-(2**31), []) == []
    assert m.replace_sint(2**31 - 1, []) == []


@pytest.mark.parametrize(
    "var, expected",
    [
        (True, [{2: 1}]),  # True reads as index 1
        (Index(1), [{2: 1}]),
        (IntOnly(), [{1: 1, 2: 1}]),  # read through int() as 3, which no row holds
    ],
)
def test_integer_rule_accepts(var, expected):
    assert m.replace_sint(var, [{1: 1}, {1: 1, 2: 1}]) == expected


@pytest.mark.parametrize("var", [2**31, -(2**31) - 1, 5.0, "1", None, [1]])
def test_integer_rule_refuses(var):
    with pytest.raises(TypeError):
        m.replace_sint(var, [])


@pytest.mark.parametrize(
    "equation",
    [{1: 10**10}, {1: -(2**31) - 1}, {2**31: 1}, {1: 2.0}, {"1": 2}, {1: None}, [(1, 2)], 5, "ab"],
)
def test_equation_refusals(equation):
    with pytest.raises(TypeError):
        m.solve_ibps([equation], False)


def test_zero_coefficient_passes_the_boundary():
    # Accepted, and then no term: the equation is empty and drops out.
    assert m.solve_ibps([{5: 0}], False) == []
    assert m.ibps_to_blocks([{5: 0, 6: 1}]) == [(6, [{6: 1}])]


@pytest.mark.parametrize(
    "make",
    [
        lambda eqs: eqs,
        tuple,
        lambda eqs: (e for e in eqs),
        lambda eqs: map(dict, eqs),
        lambda eqs: {i: e for i, e in enumerate(eqs)}.values(),
        lambda eqs: collections.deque(eqs),
    ],
    ids=["list", "tuple", "generator", "map", "dict_values", "deque"],
)
def test_list_rule_accepts_sequences_and_drainable_iterables(make):
    eqs = [{1: 1, 2: 1}, {1: 1, 2: 2, 3: 1}]
    assert m.solve_ibps(make(eqs), False) == [(2, {2: 1, 3: 1}), (1, {1: 1, 3: 1000002})]


@pytest.mark.parametrize("value", ["ab", b"", iter([{1: 1}]), {1: 1}, 5, None])
def test_list_rule_refuses(value):
    with pytest.raises(TypeError):
        m.solve_ibps(value, False)


def test_empty_tuple_is_an_empty_system():
    assert m.solve_ibps((), False) == []


@pytest.mark.parametrize(
    "equation",
    [types.MappingProxyType({1: 2, 3: 4}), ItemsMapping({1: 2, 3: 4}), collections.OrderedDict([(3, 4), (1, 2)])],
)
def test_mapping_rule_accepts_mappings(equation):
    assert m.ibps_to_blocks([equation]) == [(1, [{1: 2, 3: 4}])]


def test_keys_that_collide_after_conversion_keep_the_first():
    # True and 1 are different dict keys only if the dict holds both; Index(1)
    # and 1 collide once converted.
    assert m.ibps_to_blocks([ItemsMapping({1: 5, Index(1): 7})]) == [(1, [{1: 5}])]


@pytest.mark.parametrize(
    "flag, writes",
    [(True, True), (False, False), (None, False), (0, False), (2, True), (Truthy(True), True), (Truthy(False), False)],
)
def test_flag_rule_accepts(capfd, flag, writes):
    assert m.gauss_bwd_elim([(9, {9: 5})], flag) == [(9, {9: 5})]
    assert (capfd.readouterr().out == "\rRows solved: 1 / 1    ") is writes


@pytest.mark.parametrize("flag", ["no", [], (), {}, object()])
def test_flag_rule_refuses(flag):
    with pytest.raises(TypeError):
        m.solve_ibps([], flag)


@pytest.mark.parametrize(
    "call",
    [
        lambda: m.solve_ibps([{1: 1}]),
        lambda: m.solve_ibps([{1: 1}], arg1=True),
        lambda: m.solve_ibps(arg0=[{1: 1}], arg1=True),
        lambda: m.replace_sint(1, [], [])
    ],
    ids=["missing", "keyword", "all-keywords", "extra"],
)
def test_arguments_are_positional_only(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


@pytest.mark.parametrize(
    "rows, ok",
    [
        ([[3, {3: 1}]], True),
        ([(3, {3: 1}, 0)], False),
        ([{3: 1}], False),
        ([(3,)], False),
        ([(3.0, {3: 1})], False),
    ],
)
def test_pair_rule(rows, ok):
    if ok:
        assert m.gauss_bwd_elim(rows, False) == [(3, {3: 1})]
    else:
        with pytest.raises(TypeError):
            m.gauss_bwd_elim(rows, False)


def test_refused_first_argument_leaves_later_argument_unread():
    consumed = []

    def gen():
        consumed.append(True)
        yield {1: 1}

    g = gen()
    with pytest.raises(TypeError):
        m.replace_sint("x", g)
    assert consumed == []
    assert next(g) == {1: 1}


def test_type_error_message_is_the_standard_one():
    with pytest.raises(TypeError) as info:
        m.replace_sint(1.5, [{1: 2}], flag=True)
    assert str(info.value) == (
        "replace_sint(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (arg0: typing.SupportsInt | typing.SupportsIndex, arg1: collections.abc.Sequence["
        "collections.abc.Mapping[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | "
        "typing.SupportsIndex]]) -> list[dict[int, int]]\n\n"
        "Invoked with: 1.5, [{1: 2}]; kwargs: flag=True"
    )


def test_errors_raised_by_the_callers_objects_pass_through():
    class Boom(Exception):
        pass

    def gen():
        yield {1: 1}
        raise Boom("from the generator")

    with pytest.raises(Boom):
        m.solve_ibps(gen(), False)

    class BadItems(ItemsMapping):
        def items(self):
            raise Boom("from items()")

    with pytest.raises(Boom):
        m.solve_ibps([BadItems({})], False)


def test_results_are_new_objects_in_ascending_key_order():
    eqs = [{9: 1, 3: -1, 5: 2}, {5: 1, 3: 1}]
    before = copy.deepcopy(eqs)
    blocks = m.ibps_to_blocks(eqs)
    assert eqs == before and [list(e) for e in eqs] == [list(e) for e in before]
    assert [list(e) for _, block in blocks for e in block] == [[3, 5, 9], [3, 5]]
    rows = m.solve_ibps(eqs, False)
    assert all(list(eq) == sorted(eq) for _, eq in rows)
    assert all(type(r) is tuple and type(r[1]) is dict for r in rows)


@pytest.mark.parametrize(
    "call",
    [
        lambda a: m.ibps_to_blocks(a[0]),
        lambda a: m.replace_sint(1, a[0]),
        lambda a: m.gauss_fwd_elim(a[1], False),
        lambda a: m.gauss_bwd_elim(a[2], False),
        lambda a: m.solve_ibps(a[0], False),
    ],
)
def test_caller_objects_are_never_modified(call):
    args = (
        [{1: 4, 2: 1, 3: 7}, {1: 2, 3: 5}, {2: 3, 1: -6}, {}],
        [(1, [{1: 2, 3: 5}, {1: 4, 2: 1}]), (2, [{2: 3, 3: 1}, {2: 1}])],
        [(3, {3: 2, 4: 1}), (1, {1: 1, 3: 1, 4: 1000004})],
    )
    before = copy.deepcopy(args)
    out = call(args)
    assert args == before
    # Nothing returned aliases an argument.
    ids = {id(x) for group in args for x in group}
    assert not any(id(x) in ids for x in out)


# ---------------------------------------------------------------------------------------------
# A long list of plain dicts is read on several threads, each taking a run of equations, up to
# the first equation that is not plain; from there on the equations are read one by one. The
# outcome must be that of reading them all one by one (IBP_SOLVER_NUM_THREADS=1), wherever an
# unusual equation sits: in the first run, at a run's end, in the last run.

LONG_COUNT = 30000  # about 130,000 terms, twice the size from which threads read


@functools.lru_cache(maxsize=1)
def _long_system():
    from systems import banded_with_combinations

    return banded_with_combinations(LONG_COUNT, LONG_COUNT // 2)


def long_system():
    return [dict(eq) for eq in _long_system()]


class ChangesTheList(Index):
    """A key whose conversion changes the list: its last equation, which a thread may have
    read already, or its length. The change must be seen, as it is when the equations are
    read in order."""

    def __init__(self, v, eqs, change):
        super().__init__(v)
        self.eqs = eqs
        self.change = change

    def __index__(self):
        self.change(self.eqs)
        return self.v


CHANGES = {
    "key that changes a later equation": lambda eqs: eqs[-1].__setitem__(LONG_COUNT + 7, 5),
    "key that lengthens the list": lambda eqs: eqs.append({LONG_COUNT + 11: 1, LONG_COUNT + 12: 2}),
    "key that shortens the list": lambda eqs: eqs.pop(),
}


def plant(eqs, at, kind):
    eq = eqs[at]
    key = next(iter(eq))
    if kind == "dict subclass":
        eqs[at] = type("Sub", (dict,), {})(eq)
    elif kind == "mapping":
        eqs[at] = ItemsMapping(dict(eq))
    elif kind == "bool key":
        eq[True] = 3
    elif kind == "32-bit extremes":
        eq[key] = -(2**31)
        eq[2**31 - 1] = 2**31 - 1
    elif kind == "value beyond 32 bits":
        eq[key] = 2**31
    elif kind == "key beyond 64 bits":
        eq[2**70] = 1
    elif kind == "float value":
        eq[key] = 1.0
    elif kind == "zero terms":
        # Plain, but shorter in field form than as a dict: the runs after it move down.
        eq[key] = 5 * 1000003
        eq[LONG_COUNT + 5] = 0
    elif kind == "empty dict":
        eq.clear()
    elif kind in CHANGES:
        eq[ChangesTheList(LONG_COUNT + 3, eqs, CHANGES[kind])] = 2
    return eqs


def outcome(call):
    try:
        return "ok", call()
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return type(error), str(error)


KINDS = ["dict subclass", "mapping", "bool key", "32-bit extremes", "value beyond 32 bits",
         "key beyond 64 bits", "float value", "zero terms", "empty dict", *CHANGES]


# Settings beyond the processors are capped, with a warning once per process.
@pytest.mark.filterwarnings("ignore:IBP_SOLVER_NUM_THREADS:RuntimeWarning")
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("where", [0.2, 0.5, 1.0])
def test_long_lists_read_on_threads_as_one_by_one(monkeypatch, kind, where):
    at = min(int(where * LONG_COUNT), LONG_COUNT - 1)
    results = []
    for threads in ("1", "3"):
        monkeypatch.setenv("IBP_SOLVER_NUM_THREADS", threads)
        results.append(outcome(lambda: m.solve_ibps(plant(long_system(), at, kind), False)))
    assert results[0] == results[1]
    assert (results[0][0] == "ok") == (kind not in ("value beyond 32 bits", "key beyond 64 bits", "float value"))


# Settings beyond the processors are capped, with a warning once per process.
@pytest.mark.filterwarnings("ignore:IBP_SOLVER_NUM_THREADS:RuntimeWarning")
@pytest.mark.parametrize("threads", ["2", "3", "5"])
@pytest.mark.parametrize("container", [list, tuple])
def test_long_plain_lists_read_on_threads_give_the_rows_of_one_thread(monkeypatch, threads, container):
    eqs = container(long_system())
    before = copy.deepcopy(eqs)
    monkeypatch.setenv("IBP_SOLVER_NUM_THREADS", "1")
    expected = m.solve_ibps(eqs, False)
    monkeypatch.setenv("IBP_SOLVER_NUM_THREADS", threads)
    assert m.solve_ibps(eqs, False) == expected
    assert eqs == before
