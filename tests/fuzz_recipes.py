"""Recipes of the boundary fuzzer: plain data that describes an argument value, and the
Hypothesis strategies that draw them.

A recipe is built into a live object by `fuzz_hostile.build`, twice for every call: one copy
for the module, one for the model, so that objects with state are never shared. Recipes are
frozen dataclasses of plain data (strings, numbers, tuples and lists of recipes).

String fields that select a behaviour:

- `rmode`: how the object's repr behaves ("plain", "raise", "nonstr", "surrogate", "nul", "std");
- `len_mode`: what __len__ claims ("true", "less", "more", "raise", "negative", "maxsize",
  "huge", "overflow", "nonint"), None for no __len__;
- `iter_mode`: what __iter__ does ("gen", "raise", "nonint", ("fail", i) to fail at item i;
  for list subclasses "storage"), None for no __iter__;
- `exception`: the kind of exception raised ("boom", "halt", "type", "index", "value", "memory").
"""

from dataclasses import dataclass
from typing import Any, Optional

from hypothesis import strategies as st

from fuzz_model import LONG_MAX, LONG_MIN
from support import INT32_MAX, INT32_MIN, SANITIZED, P

# ---------------------------------------------------------------------------------------------
# The recipes.


@dataclass(frozen=True)
class Payload:
    """What an __index__, __int__ or __bool__ does: return `value` ("value"), raise the exception
    kind `value` ("raise"), or return MyInt(value) ("myint")."""

    action: str
    value: Any


@dataclass(frozen=True)
class Value:
    """A value with at most one parameter. Kinds: "int" (a fresh int object), "bool", "float",
    "str", "bytes", "none", "myint", "myfloat", "numstr", "decimal" (from its text), "range"
    (of length value), "bytearray", "floatlike", "trunc", "reentrant", "lenonly", "itemsattr"."""

    kind: str
    value: Any = None


@dataclass(frozen=True)
class Fraction:
    numerator: int
    denominator: int


@dataclass(frozen=True)
class Complex:
    real: int
    imag: int


@dataclass(frozen=True)
class Hook:
    """An object whose conversion slot does what `payload` says. Kinds: "index" (__index__),
    "intlike" (__int__), "truthy" (__bool__)."""

    kind: str
    payload: Payload
    rmode: str = "plain"


@dataclass(frozen=True)
class IndexAndInt:
    """An object with both __index__ and __int__."""

    index: Payload
    int: Payload
    rmode: str = "plain"


@dataclass(frozen=True)
class Mapping:
    """A dict-like value of `entries` ((key recipe, value recipe) pairs). Kinds: "dict",
    "dictsub" (a dict whose Python-level accessors fail), "ordered" (OrderedDict; with
    `move_first_to_end` its storage order and iteration order differ), "proxy"
    (MappingProxyType), "userdict", "defaultdict", "chainmap", "counter"."""

    kind: str
    entries: list
    move_first_to_end: bool = False


@dataclass(frozen=True)
class ItemsMapping:
    """Subscriptable, with an items() that returns `entries` in the shape `mode`: "list",
    "tuple", "iterator", ("fail", i), "raise", "none", "keys", "triples"."""

    entries: list
    mode: str = "list"
    rmode: str = "plain"


@dataclass(frozen=True)
class ItemsProperty:
    """Subscriptable, but reading its items attribute raises; optionally a registered Mapping."""

    is_mapping: bool


@dataclass(frozen=True)
class ItemsOnly:
    """An items() method but no item access: not a mapping."""

    entries: list


@dataclass(frozen=True)
class AbcMapping:
    """A registered Mapping whose inherited items() uses __iter__ (`iter_mode`) and
    __getitem__ (failing for the key at position `getitem_fails`, if not None)."""

    entries: list
    iter_mode: Any
    getitem_fails: Optional[int]
    rmode: str = "plain"


@dataclass(frozen=True)
class Container:
    """A container of `items`. Kinds: "list", "tuple", "deque", "userlist", "tuplesub" (a tuple
    iterating in reverse), "set", "frozenset", "iter" (a list iterator), "fakezip" and
    "fakevalues" (classes that only share their name with types the boundary drains)."""

    kind: str
    items: list


@dataclass(frozen=True)
class ListSub:
    """A list whose __len__ and __iter__ may disagree with its storage."""

    items: list
    len_mode: str
    iter_mode: Any


@dataclass(frozen=True)
class CustomSequence:
    """A class with __getitem__ (failing at position `getitem_fails`, if not None), and
    __len__ and __iter__ unless their mode is None."""

    items: list
    len_mode: Optional[str]
    iter_mode: Any
    getitem_fails: Optional[int]
    rmode: str = "plain"


@dataclass(frozen=True)
class PairDict:
    """A UserDict {0: first, 1: second}: a sequence of two items, read by position."""

    first: Any
    second: Any


@dataclass(frozen=True)
class Generator:
    """A generator of `items` that raises `exception` before item `fail_at` (after the last
    when fail_at == len(items); never when None)."""

    items: list
    fail_at: Optional[int]
    exception: str


@dataclass(frozen=True)
class MapIterator:
    """map() over `items` through a function that raises before item `fail_at` (if not None)."""

    items: list
    fail_at: Optional[int]


@dataclass(frozen=True)
class DictView:
    """The keys(), values() or items() view (`kind`) of a dict of `entries`."""

    kind: str
    entries: list


@dataclass(frozen=True)
class Zip:
    first: list
    second: list


def mapping_or_view(kind, entries):
    """A dict-like value ("dict", "proxy") or a view of one ("keys", "values", "items")."""
    if kind in ("keys", "values", "items"):
        return DictView(kind, entries)
    return Mapping(kind, entries)


# ---------------------------------------------------------------------------------------------
# Strategies.


def weighted(*pairs):
    """one_of with integer weights."""
    return st.one_of(*[s for w, s in pairs for _ in range(w)])


def value(kind, values=None):
    return st.builds(Value, st.just(kind)) if values is None else st.builds(Value, st.just(kind), values)


small_index = st.integers(-3, 8)
in_range = weighted((6, small_index), (1, st.sampled_from([INT32_MIN, INT32_MAX, 0, P, -P])),
                    (1, st.integers(INT32_MIN, INT32_MAX)))
out_of_range = st.sampled_from(
    [INT32_MAX + 1, INT32_MIN - 1, LONG_MAX, LONG_MIN, LONG_MAX + 1, LONG_MIN - 1, 2**64, -(10**30), 10**100]
) | st.integers(min_value=INT32_MAX + 1) | st.integers(max_value=INT32_MIN - 1)
rmodes = weighted((8, st.just("plain")), (1, st.sampled_from(["raise", "nonstr", "surrogate", "nul", "std"])))
exc_kinds = st.sampled_from(["boom", "halt", "type", "index", "value", "memory"])


def payloads(values):
    """What an __index__ or __int__ hands back."""
    return weighted(
        (6, st.builds(Payload, st.just("value"), values)),
        (1, st.builds(Payload, st.just("raise"), exc_kinds)),
        (1, st.builds(Payload, st.just("value"), out_of_range | st.sampled_from([1.5, "3", None, True, False]))),
        (1, st.builds(Payload, st.just("myint"), small_index)),
    )


def integers(wild):
    """A value in an integer position."""
    fine = weighted(
        (12, value("int", in_range)),
        (1, value("bool", st.booleans())),
        (1, value("myint", small_index)),
        (2, st.builds(Hook, st.just("index"), st.builds(Payload, st.just("value"), in_range), rmodes)),
        (1, st.builds(Hook, st.just("intlike"), st.builds(Payload, st.just("value"), small_index), rmodes)),
        (1, value("decimal", small_index.map(str))),
        (1, st.builds(Fraction, st.integers(-20, 20), st.integers(1, 3))),
    )
    if not wild:
        return fine
    strange = st.one_of(
        value("int", out_of_range),
        st.builds(Hook, st.just("index"), payloads(in_range), rmodes),
        st.builds(Hook, st.just("intlike"), payloads(in_range), rmodes),
        st.builds(IndexAndInt, payloads(out_of_range), payloads(in_range), rmodes),
        value("floatlike", small_index),
        value("trunc", small_index),
        value("reentrant", small_index),
        value("float", st.sampled_from([1.0, -0.0, 2.5, float("nan"), float("inf")])),
        value("myfloat", st.sampled_from([1.0, 3.0])),
        value("str", st.sampled_from(["1", "x", "std::x", ""])),
        value("numstr", st.sampled_from(["7", "-2", "99999999999", "x"])),
        value("bytes", st.sampled_from([b"1", b""])),
        value("decimal", st.sampled_from(["2.5", "NaN", "Infinity", "1e20", "-3"])),
        st.builds(Complex, st.integers(0, 2), st.integers(0, 1)),
        value("none"),
    )
    return weighted((6, fine), (1, strange), (1, anything))


def entries(wild, max_size=4):
    return st.lists(st.tuples(integers(wild), integers(wild)), max_size=max_size)


def equations(wild):
    """A value in an equation position."""
    fine = weighted(
        (10, st.builds(Mapping, st.just("dict"), entries(wild))),
        (1, st.builds(Mapping, st.just("dictsub"), entries(wild))),
        (1, st.builds(Mapping, st.just("ordered"), entries(wild), st.booleans())),
        (1, st.builds(Mapping, st.just("proxy"), entries(wild))),
        (1, st.builds(Mapping, st.just("userdict"), entries(wild))),
        (1, st.builds(Mapping, st.sampled_from(["defaultdict", "chainmap", "counter"]), entries(wild))),
        (2, st.builds(ItemsMapping, entries(wild), st.sampled_from(["list", "tuple", "iterator"]), rmodes)),
        (1, st.builds(AbcMapping, entries(wild), st.just("gen"), st.none(), rmodes)),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.builds(
            ItemsMapping,
            entries(wild),
            st.sampled_from(["raise", "none", "keys", "triples"]) | st.tuples(st.just("fail"), st.integers(0, 3)),
            rmodes,
        ),
        st.builds(ItemsProperty, st.booleans()),
        value("itemsattr"),
        st.builds(ItemsOnly, entries(wild)),
        st.builds(
            AbcMapping,
            entries(wild),
            st.sampled_from(["gen", "raise", "nonint"]) | st.tuples(st.just("fail"), st.integers(0, 3)),
            st.none() | st.integers(0, 3),
            rmodes,
        ),
        st.builds(Container, st.just("list"), st.lists(st.tuples(integers(wild), integers(wild)).map(
            lambda kv: Container("tuple", list(kv))), max_size=2)),
        value("lenonly"),
    )
    return weighted((6, fine), (1, strange), (1, anything))


len_modes = weighted((4, st.just("true")), (1, st.sampled_from(["less", "more", "raise", "negative", "maxsize",
                                                                 "overflow", "nonint"]
                                                                + ([] if SANITIZED else ["huge"]))))
iter_modes = st.sampled_from(["gen", "raise", "nonint"]) | st.tuples(st.just("fail"), st.integers(0, 4))


def sequences(element, wild, max_size=4):
    """A value in a list position, holding `element`s."""
    items = st.lists(element, max_size=max_size)
    fine = weighted(
        (10, st.builds(Container, st.just("list"), items)),
        (2, st.builds(Container, st.just("tuple"), items)),
        (1, st.builds(Container, st.sampled_from(["deque", "userlist", "tuplesub"]), items)),
        (1, st.builds(Generator, items, st.none(), st.just("boom"))),
        (1, st.builds(MapIterator, items, st.none())),
        (1, st.builds(DictView, st.just("values"), st.lists(st.tuples(value("int", st.integers(0, 9)), element),
                                                            max_size=max_size))),
        (1, st.builds(CustomSequence, items, st.just("true"), st.none() | st.just("gen"), st.none(), rmodes)),
        (1, st.builds(ListSub, items, st.just("true"), st.just("storage"))),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.builds(Generator, items, st.integers(0, max_size), exc_kinds),
        st.builds(MapIterator, items, st.integers(0, max_size)),
        st.builds(Container, st.sampled_from(["set", "frozenset"]), items),
        st.builds(DictView, st.sampled_from(["keys", "items"]), st.lists(st.tuples(integers(wild), element),
                                                                        max_size=max_size)),
        st.builds(Zip, items, items),
        st.builds(Container, st.just("iter"), items),
        st.builds(Container, st.sampled_from(["fakezip", "fakevalues"]), items),
        st.builds(CustomSequence, items, st.none() | len_modes, st.none() | iter_modes,
                  st.none() | st.integers(0, 3), rmodes),
        st.builds(ListSub, items, len_modes, st.just("storage") | iter_modes),
        value("range", st.integers(0, 3)),
        value("bytearray", st.sampled_from([b"", b"\x01"])),
        value("str", st.sampled_from(["", "ab"])),
        value("bytes", st.sampled_from([b"", b"\x01\x02"])),
        st.builds(Mapping, st.just("dict"), entries(wild)),
    )
    return weighted((6, fine), (1, strange), (1, anything))


def pairs(second, wild):
    """A value in a pair position: an integer, then `second`."""
    fine = weighted(
        (8, st.builds(Container, st.just("tuple"), st.tuples(integers(wild), second).map(list))),
        (2, st.builds(Container, st.just("list"), st.tuples(integers(wild), second).map(list))),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.builds(Container, st.sampled_from(["tuple", "list"]), st.lists(integers(wild), max_size=3)),
        st.builds(Container, st.just("tuple"), st.tuples(integers(wild), second, integers(wild)).map(list)),
        st.builds(CustomSequence, st.tuples(integers(wild), second).map(list), st.just("true") | len_modes,
                  st.none(), st.none() | st.integers(0, 1), rmodes),
        st.builds(PairDict, integers(wild), second),
        st.builds(Generator, st.tuples(integers(wild), second).map(list), st.none(), st.just("boom")),
        value("str", st.just("ab")),
        value("bytes", st.just(b"\x03\x04")),
    )
    return weighted((6, fine), (1, strange), (1, anything))


def flags(wild):
    fine = weighted(
        (8, value("bool", st.booleans())),
        (1, value("none")),
        (1, value("int", st.integers(-1, 2))),
        (1, st.builds(Hook, st.just("truthy"), st.builds(Payload, st.just("value"), st.booleans()), rmodes)),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.builds(Hook, st.just("truthy"), payloads(st.booleans()), rmodes),
        value("float", st.sampled_from([0.0, 1.5, float("nan")])),
        value("str", st.sampled_from(["", "no"])),
        st.builds(Container, st.just("list"), st.just([])),
        st.builds(Mapping, st.just("dict"), st.just([])),
        value("lenonly"),
        value("decimal", st.sampled_from(["0", "2", "NaN"])),
        st.builds(Complex, st.integers(0, 1), st.integers(0, 1)),
        value("myint", st.integers(0, 1)),
    )
    return weighted((6, fine), (1, strange), (1, anything))


# Arbitrary values of every kind, nested.
anything = st.deferred(
    lambda: st.one_of(
        value("int", in_range | out_of_range),
        value("bool", st.booleans()),
        value("none"),
        value("float", st.floats(allow_nan=True)),
        value("str", st.text(max_size=3)),
        value("bytes", st.binary(max_size=3)),
        st.builds(Hook, st.just("index"), payloads(in_range), rmodes),
        st.builds(Hook, st.just("truthy"), payloads(st.booleans()), rmodes),
        st.builds(Container, st.sampled_from(["list", "tuple", "set", "frozenset", "deque"]),
                  st.lists(anything, max_size=3)),
        st.builds(Generator, st.lists(anything, max_size=3), st.none() | st.integers(0, 3), exc_kinds),
        st.builds(mapping_or_view, st.sampled_from(["dict", "proxy", "keys", "values", "items"]),
                  st.lists(st.tuples(anything, anything), max_size=3)),
        st.builds(ItemsMapping, st.lists(st.tuples(anything, anything), max_size=3),
                  st.sampled_from(["list", "keys"]), rmodes),
        st.builds(Zip, st.lists(anything, max_size=2), st.lists(anything, max_size=2)),
    )
)


def _arguments(name, wild):
    positions = {
        "ibps_to_blocks": [sequences(equations(wild), wild)],
        "replace_sint": [integers(wild), sequences(equations(wild), wild)],
        "gauss_fwd_elim": [sequences(pairs(sequences(equations(wild), wild, max_size=3), wild), wild), flags(wild)],
        "gauss_bwd_elim": [sequences(pairs(equations(wild), wild), wild), flags(wild)],
        "solve_ibps": [sequences(equations(wild), wild), flags(wild)],
    }[name]
    return st.tuples(*positions).map(list)


FUNCTIONS = ["ibps_to_blocks", "replace_sint", "gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps"]
ARGUMENTS = {(name, wild): _arguments(name, wild) for name in FUNCTIONS for wild in (False, True)}


@st.composite
def calls(draw, name):
    """(argument recipes, keyword recipes as (name, recipe) pairs, warning filter) of one call."""
    wild = draw(st.integers(0, 9)) < 6
    args = draw(ARGUMENTS[(name, wild)])
    kwargs = ()
    if wild and draw(st.integers(0, 19)) == 0:  # the wrong number of arguments, or keywords
        shape = draw(st.sampled_from(["fewer", "more", "keyword"]))
        if shape == "fewer":
            args = args[: draw(st.integers(0, len(args) - 1))]
        elif shape == "more":
            args = args + [draw(anything)]
        else:
            kwargs = ((draw(st.sampled_from(["arg0", "arg1", "flag", "x"])), draw(anything)),)
    warn = draw(st.sampled_from(["error", "ignore"]))
    return args, kwargs, warn
