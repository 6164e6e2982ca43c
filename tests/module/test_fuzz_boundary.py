"""Hostile and unusual Python values at every argument of every function.

Each call is compared with a model of the argument conversion written in plain Python
(`fuzz_model.expected_call`): the conversion rules of the integer, the flag, the mapping, the list and the
pair, applied the way the binding reads a value (which protocol it asks for, in which order, which
errors it swallows and which it passes on), followed by the reference model of the computation.
The module must then

- raise its standard TypeError, with the exact standard message, where the model refuses;
- pass on, unchanged, an exception that the caller's own object raised (the very same object);
- raise ValueError or MemoryError where a sequence claims a length no array can reserve;
- otherwise return what the reference model returns, or raise the same IndexError;

and it must never crash, never modify an argument, and leave generators and other iterators
consumed exactly as far as the model consumed its own copy of them.

Every value is built twice from one recipe (plain data drawn by Hypothesis, `fuzz_recipes`) into
the hostile objects of `fuzz_hostile`: one copy goes to the module, one to the model, so that
objects with state (generators, iterators) are never shared.

The default budget (1000 examples per function, 250 under the sanitizer) keeps this file at
about two minutes; IBP_FUZZ_EXAMPLES=<n> runs n examples per function instead.
"""


import os
import warnings
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, Phase, event, given, settings
from hypothesis import strategies as st

import ibp_solver_num
from fuzz_hostile import Graph, build, drained, snapshot
from fuzz_model import expected_call, module_call, refusal_message
from fuzz_recipes import (
    AbcMapping,
    Complex,
    Container,
    CustomSequence,
    DictView,
    Fraction,
    Generator,
    Hook,
    IndexAndInt,
    ItemsMapping,
    ItemsProperty,
    Mapping,
    PairDict,
    Payload,
    Value,
    Zip,
    FUNCTIONS,
    calls,
)
from support import SANITIZED, exact

EXAMPLES = int(os.environ.get("IBP_FUZZ_EXAMPLES", "0")) or (250 if SANITIZED else 1000)

FUZZ_SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    # No explain phase: it imports tooling that warns on import, and warnings are errors here.
    phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.target, Phase.shrink],
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


def check_call(name, arg_recipes, kwarg_recipes=(), warn="error"):
    """Call the module and the model on twins of the same arguments and require the same behaviour."""
    ga, gb = Graph(), Graph()
    args = [build(r, ga) for r in arg_recipes]
    kwargs = {k: build(r, ga) for k, r in kwarg_recipes}
    twin_args = [build(r, gb) for r in arg_recipes]
    twin_kwargs = {k: build(r, gb) for k, r in kwarg_recipes}
    before = snapshot((args, list(kwargs.values()), ga.sources))
    with warnings.catch_warnings():
        warnings.simplefilter(warn)
        got = module_call(name, args, kwargs)
        want = expected_call(name, twin_args, twin_kwargs)
    assert snapshot((args, list(kwargs.values()), ga.sources)) == before, "the call changed its arguments"
    assert [drained(it) for it in ga.iterators] == [drained(it) for it in gb.iterators], (
        "iterators consumed differently"
    )

    if want[0] == "refused":
        assert got[0] == "raised" and type(got[1]) is TypeError, f"expected a refusal, got {got!r}"
        assert str(got[1]) == refusal_message(name, args, kwargs)
        assert got[1] not in ga.raised
        return "refused"
    if want[0] == "raised":
        exc = want[1]
        assert got[0] == "raised", f"expected {exc!r}, got a result"
        assert type(got[1]) is type(exc) and str(got[1]) == str(exc), f"expected {exc!r}, got {got[1]!r}"
        # An exception of the caller's own objects is passed on as the very same object.
        own = [i for i, e in enumerate(gb.raised) if e is exc]
        assert [i for i, e in enumerate(ga.raised) if e is got[1]] == own
        return f"raised {type(exc).__name__}" + (" (caller's own)" if own else "")
    assert got[0] == "result", f"expected a result, got {got[1]!r}"
    assert exact(got[1]) == exact(want[1])
    return "result"


@pytest.mark.slow
@pytest.mark.parametrize("name", FUNCTIONS)
@FUZZ_SETTINGS
@given(data=st.data())
def test_fuzzed_arguments_behave_as_the_model_says(name, data):
    args, kwargs, warn = data.draw(calls(name), label="call")
    event(check_call(name, args, kwargs, warn))


# ---------------------------------------------------------------------------------------------
# Cases the fuzzer could miss, each checked against the model like a fuzzed call; some also
# against a plain statement of the outcome.

i = lambda v: Value("int", v)  # noqa: E731
EQ12 = Mapping("dict", [(i(1), i(1)), (i(2), i(1))])
NO = Value("bool", False)
EMPTY = Container("list", [])


def index(value, rmode="plain"):
    """An object whose __index__ returns `value`."""
    return Hook("index", Payload("value", value), rmode)


def index_raising(rmode="plain"):
    """An object whose __index__ raises the caller's own exception."""
    return Hook("index", Payload("raise", "boom"), rmode)


def length(len_mode, items=(), iter_mode=None, getitem_fails=None):
    """A custom sequence whose __len__ claims what `len_mode` says."""
    return CustomSequence(list(items), len_mode, iter_mode, getitem_fails)


@dataclass(frozen=True)
class Corner:
    """A call of `function` with the arguments built from `args`, and its expected outcome:
    "refused", "raised", or the result."""

    function: str
    args: list
    outcome: object


CORNER_CASES = {
    # Keys equal in Python merge in dict(items()) (last value); keys equal only once converted
    # keep the first entry read.
    "items-true-and-one": Corner("ibps_to_blocks", [Container("list", [ItemsMapping(
        [(i(1), i(5)), (Value("bool", True), i(7))])])], [(1, [{1: 7}])]),
    "items-index-and-one": Corner("ibps_to_blocks", [Container("list", [ItemsMapping(
        [(i(1), i(5)), (index(1), i(7))])])], [(1, [{1: 5}])]),
    "dict-index-and-one": Corner("ibps_to_blocks", [Container("list", [Mapping("dict", [(index(1), i(7)),
                                                                                       (i(1), i(5))])])],
                                 [(1, [{1: 7}])]),
    "ordered-storage-order": Corner("ibps_to_blocks", [Container("list", [Mapping("ordered", [(index(2), i(3)),
                                                                                             (i(2), i(4))],
                                                                                  move_first_to_end=True)])],
                                    [(2, [{2: 3}])]),
    "dict-subclass-storage": Corner("solve_ibps", [Container("list", [Mapping("dictsub", [(i(4), i(2))])]), NO],
                                    [(4, {4: 2})]),
    # Sequences by the protocol, not by type.
    "userdict-empty-as-list": Corner("solve_ibps", [Mapping("userdict", []), NO], []),
    "userdict-as-pair": Corner("gauss_bwd_elim", [Container("list", [PairDict(i(3), Mapping("dict", [(i(3), i(1))]))]),
                                                  NO], [(3, {3: 1})]),
    "range-as-empty-list": Corner("ibps_to_blocks", [Value("range", 0)], []),
    "bytearray-as-empty-list": Corner("ibps_to_blocks", [Value("bytearray", b"")], []),
    "named-zip-is-drained": Corner("ibps_to_blocks", [Container("fakezip", [EQ12])], [(1, [{1: 1, 2: 1}])]),
    "tuple-subclass-iter": Corner("ibps_to_blocks", [Container("tuplesub", [Mapping("dict", [(i(1), i(2))]), EQ12])],
                                  [(1, [{1: 1, 2: 1}, {1: 2}])]),
    "list-iterator-refused": Corner("ibps_to_blocks", [Container("iter", [EQ12])], "refused"),
    "dict-refused-as-list": Corner("ibps_to_blocks", [Mapping("dict", [])], "refused"),
    "zip-of-pairs": Corner("gauss_bwd_elim", [Zip([i(3)], [Mapping("dict", [(i(3), i(2))])]), Value("bool", True)],
                           [(3, {3: 2})]),
    "dict-items-as-pairs": Corner("gauss_bwd_elim", [DictView("items", [(i(3), Mapping("dict", [(i(3), i(2))]))]),
                                                     Value("none")], [(3, {3: 2})]),
    # Integers.
    "numeric-str-through-int": Corner("replace_sint", [Value("numstr", "7"), EMPTY], "refused"),
    "index-raising-is-a-refusal": Corner("replace_sint", [index_raising(), EMPTY], "refused"),
    "index-huge-then-int": Corner("replace_sint", [IndexAndInt(Payload("value", 2**70), Payload("value", 1)),
                                                   Container("list", [EQ12, EQ12])], [{}]),
    "index-returns-bool": Corner("replace_sint", [index(True), EMPTY], "refused"),
    "decimal-truncated": Corner("replace_sint", [Value("decimal", "2.5"), EMPTY], "refused"),
    "fraction-truncated": Corner("replace_sint", [Fraction(7, 2), EMPTY], "refused"),
    "trunc-deprecated": Corner("replace_sint", [Value("trunc", 1), EMPTY], "refused"),
    "float-subclass-with-index": Corner("replace_sint", [Value("myfloat", 1.0), EMPTY], "refused"),
    "int-subclass-read-directly": Corner("replace_sint", [Value("myint", 2),
                                                          Container("list", [Mapping("dict", [(i(2), i(1))]), EQ12])],
                                         [{1: 1}]),
    "reentrant-index": Corner("replace_sint", [Value("reentrant", 1),
                                               Container("list", [EQ12, Mapping("dict", [(i(1), i(3))])])], [{2: 1}]),
    # Flags.
    "bool-raising-is-a-refusal": Corner("solve_ibps", [EMPTY, Hook("truthy", Payload("raise", "boom"))], "refused"),
    "bool-returning-int": Corner("solve_ibps", [EMPTY, Hook("truthy", Payload("value", 1))], "refused"),
    "length-is-no-truth": Corner("solve_ibps", [EMPTY, Value("lenonly")], "refused"),
    "complex-flag": Corner("solve_ibps", [EMPTY, Complex(0, 1)], []),
    # Errors of the caller's objects: passed on, or swallowed where the binding only probes.
    "len-raises": Corner("solve_ibps", [length("raise"), NO], "raised"),
    "len-negative": Corner("solve_ibps", [length("negative"), NO], "raised"),
    "len-overflows": Corner("solve_ibps", [length("overflow"), NO], "raised"),
    "len-beyond-max-size": Corner("solve_ibps", [length("maxsize"), NO], "raised"),
    "len-missing": Corner("solve_ibps", [length(None), NO], "raised"),
    "iter-fails-midway": Corner("solve_ibps", [length("true", [EQ12, EQ12], iter_mode=("fail", 1)), NO], "raised"),
    "old-iteration-protocol": Corner("ibps_to_blocks", [length("true", [EQ12])], [(1, [{1: 1, 2: 1}])]),
    "getitem-fails-in-pair": Corner("gauss_bwd_elim", [Container("list", [length("true", [i(3), EQ12],
                                                                                 getitem_fails=1)]), NO], "raised"),
    "generator-drained-before-reading": Corner("solve_ibps", [Generator([Value("str", "x")], 1, "halt"), NO],
                                               "raised"),
    "generator-untouched-after-refusal": Corner("replace_sint", [Value("float", 1.0), Generator([EQ12], None, "boom")],
                                                "refused"),
    "items-raises": Corner("solve_ibps", [Container("list", [ItemsMapping([], "raise")]), NO], "raised"),
    "items-non-iterable": Corner("solve_ibps", [Container("list", [ItemsMapping([], "none")]), NO], "raised"),
    "items-not-pairs": Corner("solve_ibps", [Container("list", [ItemsMapping([(i(1), i(2))], "keys")]), NO],
                              "raised"),
    "items-triples": Corner("solve_ibps", [Container("list", [ItemsMapping([(i(1), i(2))], "triples")]), NO],
                            "raised"),
    "items-property-probe-swallowed": Corner("solve_ibps", [Container("list", [ItemsProperty(False)]), NO],
                                             "refused"),
    "items-property-of-a-mapping": Corner("solve_ibps", [Container("list", [ItemsProperty(True)]), NO], "raised"),
    "items-not-callable": Corner("solve_ibps", [Container("list", [Value("itemsattr")]), NO], "refused"),
    "abc-mapping-getitem-fails": Corner("solve_ibps", [Container("list", [AbcMapping([(i(1), i(2))], "gen", 0)]),
                                                       NO], "raised"),
    # The refusal message.
    "repr-raises": Corner("replace_sint", [index_raising("raise"), EMPTY], "refused"),
    "repr-not-a-str": Corner("replace_sint", [index_raising("nonstr"), EMPTY], "refused"),
    "repr-not-utf8": Corner("replace_sint", [index_raising("surrogate"), EMPTY], "refused"),
    "repr-with-nul": Corner("replace_sint", [index_raising("nul"), EMPTY], "refused"),
    "repr-naming-std": Corner("replace_sint", [Value("str", "std::vector"), EMPTY], "refused"),
}
if not SANITIZED:  # the sanitizer's allocator aborts instead of failing the allocation
    CORNER_CASES["len-beyond-memory"] = Corner("solve_ibps", [length("huge"), NO], "raised")


@pytest.mark.parametrize("case", CORNER_CASES)
def test_corner_cases(case):
    corner = CORNER_CASES[case]
    kind = check_call(corner.function, corner.args)
    if corner.outcome in ("refused", "raised"):
        assert kind.startswith(corner.outcome)
    else:
        assert kind == "result"
        got = getattr(ibp_solver_num, corner.function)(*[build(r, Graph()) for r in corner.args])
        assert exact(got) == exact(corner.outcome)


@pytest.mark.parametrize(
    "case, kwargs",
    [
        ("missing", ()),
        ("extra", ()),
        ("keyword", (("arg1", Value("bool", True)),)),
        ("keyword-repr-raises", (("flag", index(1, "raise")),)),
    ],
)
def test_wrong_arity_reads_no_argument(case, kwargs):
    gen = Generator([EQ12], None, "boom")
    args = {"missing": [gen], "extra": [gen, NO, Value("none")]}.get(case, [gen, NO])
    if case.startswith("keyword"):
        args = [gen]
    assert check_call("solve_ibps", args, kwargs) == "refused"
