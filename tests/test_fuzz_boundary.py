"""Hostile and unusual Python values at every argument of every function.

Each call is compared with a model of the argument conversion written here in plain Python
(`expected_call`): the conversion rules of the integer, the flag, the mapping, the list and the
pair, applied the way the binding reads a value (which protocol it asks for, in which order, which
errors it swallows and which it passes on), followed by the reference model of the computation.
The module must then

- raise its standard TypeError, with the exact standard message, where the model refuses;
- pass on, unchanged, an exception that the caller's own object raised (the very same object);
- raise ValueError or MemoryError where a sequence claims a length no array can reserve;
- otherwise return what the reference model returns, or raise the same IndexError;

and it must never crash, never modify an argument, and leave generators and other iterators
consumed exactly as far as the model consumed its own copy of them.

Every value is built twice from one recipe (plain data drawn by Hypothesis): one copy goes to the
module, one to the model, so that objects with state (generators, iterators) are never shared.

The default budget (1000 examples per function, 250 under the sanitizer) keeps this file at
about two minutes; IBP_FUZZ_EXAMPLES=<n> runs n examples per function instead.
"""

import collections
import collections.abc
import ctypes
import decimal
import fractions
import operator
import os
import sys
import types
import warnings

import pytest
from hypothesis import HealthCheck, Phase, event, given, settings
from hypothesis import strategies as st

import ibp_solver_num
import reference as ref

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
LONG_MIN, LONG_MAX = -(2**63), 2**63 - 1
P = ref.P
SANITIZED = bool(os.environ.get("IBP_SANITIZED"))
EXAMPLES = int(os.environ.get("IBP_FUZZ_EXAMPLES", "0")) or (250 if SANITIZED else 1000)

FUZZ_SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    # No explain phase: it imports tooling that warns on import, and warnings are errors here.
    phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.target, Phase.shrink],
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)

# ---------------------------------------------------------------------------------------------
# The interpreter's own protocol checks, which decide what kind of value an object is.

_api = ctypes.pythonapi
for _name in ("PySequence_Check", "PyMapping_Check", "PyNumber_Check"):
    getattr(_api, _name).argtypes = [ctypes.py_object]
    getattr(_api, _name).restype = ctypes.c_int


def is_sequence(obj):
    """Item access by position (dicts excluded): lists, tuples, str, range, classes with __getitem__."""
    return _api.PySequence_Check(obj) == 1


def is_subscriptable(obj):
    return _api.PyMapping_Check(obj) == 1


def is_number(obj):
    """Has __index__, __int__ or __float__ (or is complex)."""
    return _api.PyNumber_Check(obj) == 1


def type_name(t):
    """The name the interpreter prints for a type in its own error messages."""
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":  # classes defined in Python, builtins
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


# ---------------------------------------------------------------------------------------------
# The model of the boundary.


class Refused(Exception):
    """The boundary does not accept the value: the call raises its standard TypeError."""


class Boom(Exception):
    """Raised by the caller's own objects."""


class Halt(BaseException):
    """Raised by the caller's own objects, outside the Exception hierarchy."""


# Lengths that no array can reserve: beyond the maximum element count, or beyond the address
# space. Sequences below claim either a true small length or one of these.
LENGTH_BEYOND_MAX_SIZE = sys.maxsize
LENGTH_BEYOND_MEMORY = 2**45


def reserve(n):
    if n > 2**50:
        raise ValueError("vector::reserve")
    if n > 2**40:
        raise MemoryError("std::bad_alloc")


def expect_int(obj):
    """A 32-bit integer: ints (and bools) and __index__ directly; other numbers once through int()."""
    if isinstance(obj, float):
        raise Refused
    try:
        value = operator.index(obj)
    except (Exception, Halt):  # swallowed: the value is only not an integer
        value = None
    if value is not None and LONG_MIN <= value <= LONG_MAX:
        if INT32_MIN <= value <= INT32_MAX:
            return value
        raise Refused
    if not is_number(obj):
        raise Refused
    try:
        value = int(obj)
    except (Exception, Halt):
        raise Refused from None
    if INT32_MIN <= value <= INT32_MAX:
        return value
    raise Refused


def expect_flag(obj):
    """True, False and None as such; other objects through their own truth slot, never by length."""
    if obj is True:
        return True
    if obj is False or obj is None:
        return False
    if not hasattr(type(obj), "__bool__"):
        raise Refused
    try:
        return bool(obj)
    except (Exception, Halt):
        raise Refused from None


def mapping_items(obj):
    """The entries of a mapping that is not a dict: its items(), as a list."""
    out = obj.items()
    if type(out) is not list:
        try:
            it = iter(out)
        except TypeError:
            raise TypeError(
                f"{type_name(type(obj))}.items() returned a non-iterable (type {type_name(type(out))})"
            ) from None
        out = list(it)
    return out


def expect_equation(obj):
    """A dict read from its storage; other mappings read through dict(items()). First key read stays."""
    if isinstance(obj, dict):
        entries = list(dict.items(obj))
    else:
        accepted = False
        if is_subscriptable(obj):
            try:
                items = obj.items
            except (Exception, Halt):
                pass
            else:
                accepted = callable(items)
        if not accepted and not isinstance(obj, collections.abc.Mapping):
            raise Refused
        entries = list(dict(mapping_items(obj)).items())
    out = {}
    for key, value in entries:
        key = expect_int(key)
        value = expect_int(value)
        out.setdefault(key, value)
    return dict(sorted(out.items()))


DRAINED_TYPES = {"dict_keys", "dict_values", "dict_items", "map", "zip"}


def expect_list(obj, element):
    """Any sequence but str and bytes; generators, sets, views, map and zip drained into a tuple."""
    if is_sequence(obj):
        if isinstance(obj, (str, bytes)):
            raise Refused
    elif isinstance(obj, (types.GeneratorType, set, frozenset)) or (
        not isinstance(obj, type) and type(obj).__name__ in DRAINED_TYPES
    ):
        obj = tuple(obj)
    else:
        raise Refused
    reserve(len(obj))
    return [element(x) for x in obj]


def expect_pair(obj, second):
    """A sequence of exactly two items: an integer, then `second`."""
    if not is_sequence(obj) or len(obj) != 2:
        raise Refused
    first = expect_int(obj[0])
    return (first, second(obj[1]))


def expect_equations(obj):
    return expect_list(obj, expect_equation)


def expect_blocks(obj):
    return expect_list(obj, lambda p: expect_pair(p, expect_equations))


def expect_rows(obj):
    return expect_list(obj, lambda p: expect_pair(p, expect_equation))


CONVERSIONS = {
    "ibps_to_blocks": (expect_equations,),
    "replace_sint": (expect_int, expect_equations),
    "gauss_fwd_elim": (expect_blocks, expect_flag),
    "gauss_bwd_elim": (expect_rows, expect_flag),
    "solve_ibps": (expect_equations, expect_flag),
}

INT = "typing.SupportsInt | typing.SupportsIndex"
EQ = f"collections.abc.Mapping[{INT}, {INT}]"
SIGNATURES = {
    "ibps_to_blocks": f"(arg0: collections.abc.Sequence[{EQ}]) -> list[tuple[int, list[dict[int, int]]]]",
    "replace_sint": f"(arg0: {INT}, arg1: collections.abc.Sequence[{EQ}]) -> list[dict[int, int]]",
    "gauss_fwd_elim": f"(arg0: collections.abc.Sequence[tuple[{INT}, collections.abc.Sequence[{EQ}]]], "
    "arg1: bool) -> list[tuple[int, dict[int, int]]]",
    "gauss_bwd_elim": f"(arg0: collections.abc.Sequence[tuple[{INT}, {EQ}]], arg1: bool) "
    "-> list[tuple[int, dict[int, int]]]",
    "solve_ibps": f"(arg0: collections.abc.Sequence[{EQ}], arg1: bool) -> list[tuple[int, dict[int, int]]]",
}
MISSING_HEADER_NOTE = (
    "\n\nDid you forget to `#include <pybind11/stl.h>`? Or <pybind11/complex.h>,\n"
    "<pybind11/functional.h>, <pybind11/chrono.h>, etc. Some automatic\n"
    "conversions are optional and require extra headers to be included\n"
    "when compiling your pybind11 module."
)


def rendered(obj):
    """An argument as the refusal message shows it."""
    try:
        text = repr(obj)
        text.encode("utf-8")
    except (Exception, Halt):
        return "<repr raised Error>"
    return text


def refusal_message(name, args, kwargs):
    msg = (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {SIGNATURES[name]}\n\nInvoked with: "
    )
    msg += ", ".join(rendered(a) for a in args)
    if kwargs:
        msg += ("; " if args else "") + "kwargs: " + ", ".join(f"{k}={rendered(v)}" for k, v in kwargs.items())
    if "std::" in msg:  # the binding library's hint, triggered by any text that names std::
        msg += MISSING_HEADER_NOTE
    return msg.split("\0")[0]  # the message travels as a C string


def expected_call(name, args, kwargs):
    """("refused",), ("raised", exception) or ("result", value), as the module should behave."""
    conversions = CONVERSIONS[name]
    if kwargs or len(args) != len(conversions):
        return ("refused",)
    converted = []
    try:
        for conversion, arg in zip(conversions, args):
            converted.append(conversion(arg))
    except Refused:
        return ("refused",)
    except (Exception, Halt) as exc:
        return ("raised", exc)
    try:
        return ("result", getattr(ref, name)(*converted))
    except IndexError as exc:
        return ("raised", exc)


def module_call(name, args, kwargs):
    try:
        return ("result", getattr(ibp_solver_num, name)(*args, **kwargs))
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # noqa: B036 - Halt and everything else are outcomes here
        return ("raised", exc)


# ---------------------------------------------------------------------------------------------
# The caller's objects: plain data recipes, built into live objects.


class Graph:
    """What one build of a recipe made: exceptions its objects raised, iterators and their sources."""

    def __init__(self):
        self.serial = 0
        self.raised = []
        self.iterators = []
        self.sources = []


def fail(g, where, kind="boom"):
    exc = {
        "boom": Boom,
        "halt": Halt,
        "type": TypeError,
        "index": IndexError,
        "value": ValueError,
        "memory": MemoryError,
        "stop": StopIteration,
    }[kind](where)
    g.raised.append(exc)
    raise exc


class Zoo:
    """Base of the hostile objects: hashed by build order, with a repr that may misbehave."""

    def __init__(self, g, rmode="plain", **state):
        g.serial += 1
        self._g = g
        self._serial = g.serial
        self.rmode = rmode
        self.__dict__.update(state)

    def __hash__(self):
        return self._serial

    def __repr__(self):
        mode = self.rmode
        if mode == "raise":
            fail(self._g, "__repr__")
        if mode == "nonstr":
            return 5
        if mode == "surrogate":
            return "\ud800"
        if mode == "nul":
            return "left\0right"
        if mode == "std":
            return "std::map<int, int>"
        return f"<{type(self).__name__} #{self._serial}>"


def produce(g, payload, where):
    """What an __index__, __int__ or __bool__ returns: a value, nonsense, or an exception."""
    kind, value = payload
    if kind == "raise":
        fail(g, where, value)
    if kind == "myint":
        return MyInt(value)
    return value


class Index(Zoo):
    def __index__(self):
        return produce(self._g, self.payload, "__index__")


class IntLike(Zoo):
    def __int__(self):
        return produce(self._g, self.payload, "__int__")


class IndexAndInt(Zoo):
    def __index__(self):
        return produce(self._g, self.payload, "__index__")

    def __int__(self):
        return produce(self._g, self.second, "__int__")


class FloatLike(Zoo):
    def __float__(self):
        return float(self.value)


class Truncating(Zoo):
    def __float__(self):
        return float(self.value)

    def __trunc__(self):
        return self.value


class Reentrant(Zoo):
    """An index that calls the module itself while being read."""

    def __index__(self):
        assert ibp_solver_num.solve_ibps([{1: 2, 3: 4}], False) == [(1, {1: 2, 3: 4})]
        return self.value


class Truthy(Zoo):
    def __bool__(self):
        return produce(self._g, self.payload, "__bool__")


class LengthOnly(Zoo):
    def __len__(self):
        return 1


class MyInt(int):
    """An int whose own conversion methods fail: an int is read without calling them."""

    def __index__(self):
        raise Boom("MyInt.__index__")

    def __int__(self):
        raise Boom("MyInt.__int__")


class MyFloat(float):
    def __index__(self):
        return 1


class NumStr(str):
    """A str that claims to be a number: int() then reads its text."""

    def __float__(self):
        return 0.0


def claimed_length(g, mode, true_length):
    if mode == "true":
        return true_length
    if mode == "less":
        return max(true_length - 2, 0)
    if mode == "more":
        return true_length + 3
    if mode == "raise":
        fail(g, "__len__")
    return {
        "negative": -1,
        "maxsize": LENGTH_BEYOND_MAX_SIZE,
        "huge": LENGTH_BEYOND_MEMORY,
        "overflow": 2**64,
        "nonint": "3",
    }[mode]


def iterate(g, mode, items):
    """What an __iter__ returns."""
    if mode == "raise":
        fail(g, "__iter__")
    if mode == "nonint":
        return 5

    def gen():
        for i, x in enumerate(items):
            if mode == ("fail", i):
                fail(g, "iteration")
            yield x

    return gen()


class SeqBase(Zoo):
    """A custom sequence; which of __len__ and __iter__ it has depends on the subclass."""

    def __getitem__(self, i):
        if not isinstance(i, int):
            raise TypeError("indices must be integers")
        if i == self.getitem_fails:
            fail(self._g, "__getitem__")
        if 0 <= i < len(self.items):
            return self.items[i]
        raise IndexError(i)


def _seq_len(self):
    return claimed_length(self._g, self.len_mode, len(self.items))


def _seq_iter(self):
    return iterate(self._g, self.iter_mode, self.items)


SEQUENCE_CLASSES = {
    (False, False): type("GetitemOnly", (SeqBase,), {}),
    (True, False): type("Sized", (SeqBase,), {"__len__": _seq_len}),
    (True, True): type("SizedIterable", (SeqBase,), {"__len__": _seq_len, "__iter__": _seq_iter}),
    (False, True): type("Iterable", (SeqBase,), {"__iter__": _seq_iter}),
}


class ListSub(list):
    """A list whose __len__ and __iter__ may disagree with its storage."""

    def __len__(self):
        return claimed_length(self._g, self.len_mode, list.__len__(self))

    def __iter__(self):
        if self.iter_mode == "storage":
            return list.__iter__(self)
        return iterate(self._g, self.iter_mode, list(list.__iter__(self)))


class TupleSub(tuple):
    def __iter__(self):
        return iter(list(tuple.__iter__(self))[::-1])  # the reverse of its storage


class DictSub(dict):
    """A dict whose Python-level accessors all fail; its storage is what counts."""

    def items(self):
        raise Boom("DictSub.items")

    def keys(self):
        raise Boom("DictSub.keys")

    def __iter__(self):
        raise Boom("DictSub.__iter__")

    def __getitem__(self, key):
        raise Boom("DictSub.__getitem__")

    def __len__(self):
        raise Boom("DictSub.__len__")


class ItemsMapping(Zoo):
    """Subscriptable, with an items() that returns the entries in one of several shapes."""

    def __getitem__(self, key):
        fail(self._g, "ItemsMapping.__getitem__")

    def items(self):
        mode, pairs = self.mode, self.pairs
        if mode == "list":
            return list(pairs)
        if mode == "tuple":
            return tuple(pairs)
        if mode == "iterator":
            return iterate(self._g, "gen", pairs)
        if isinstance(mode, tuple):  # ("fail", i)
            return iterate(self._g, mode, pairs)
        if mode == "raise":
            fail(self._g, "items")
        if mode == "none":
            return None
        if mode == "keys":
            return [k for k, _ in pairs]
        if mode == "triples":
            return [(k, v, v) for k, v in pairs]
        raise AssertionError(mode)


class ItemsProperty(Zoo):
    """Subscriptable, but reading its items attribute raises."""

    def __getitem__(self, key):
        return 0

    @property
    def items(self):
        fail(self._g, "items attribute")


class ItemsPropertyMapping(ItemsProperty, collections.abc.Mapping):
    def __len__(self):
        return 0

    def __iter__(self):
        return iter(())


class ItemsNotCallable(Zoo):
    items = 5

    def __getitem__(self, key):
        return 0


class ItemsOnly(Zoo):
    """An items() method but no item access: not a mapping."""

    def items(self):
        return list(self.pairs)


class AbcMapping(Zoo, collections.abc.Mapping):
    """A registered Mapping whose inherited items() uses __iter__ and __getitem__."""

    def __getitem__(self, key):
        if self.getitem_fails is not None and key is self.keys_in_order[self.getitem_fails]:
            fail(self._g, "AbcMapping.__getitem__")
        return self.store[key]

    def __iter__(self):
        return iterate(self._g, self.iter_mode, self.keys_in_order)

    def __len__(self):
        return len(self.store)

    __hash__ = Zoo.__hash__


def named_drainable(name):
    """A class that only shares its name with a type the boundary drains."""

    def __iter__(self):
        return iter(self.items)

    return type(name, (Zoo,), {"__iter__": __iter__})


FakeZip = named_drainable("zip")
FakeDictValues = named_drainable("dict_values")


def stable_hash(x):
    """Hashed by value or by build order, so that sets of twins iterate in the same order."""
    if isinstance(x, (tuple, frozenset)):
        return all(stable_hash(e) for e in x)
    return isinstance(x, (Zoo, int, float, complex, str, bytes, decimal.Decimal, fractions.Fraction)) or x is None


def try_hash(x):
    try:
        hash(x)
        return True
    except (Exception, Halt):
        return False


def build(r, g):
    """A live object from a recipe; every twin built from one recipe behaves identically."""
    kind = r[0]
    if kind == "int":
        return int(str(r[1]))  # a fresh object, not a shared constant
    if kind in ("bool", "float", "str", "bytes"):
        return r[1]
    if kind == "none":
        return None
    if kind == "myint":
        return MyInt(r[1])
    if kind == "myfloat":
        return MyFloat(r[1])
    if kind == "numstr":
        return NumStr(r[1])
    if kind == "decimal":
        return decimal.Decimal(r[1])
    if kind == "fraction":
        return fractions.Fraction(r[1], r[2])
    if kind == "complex":
        return complex(r[1], r[2])
    if kind == "index":
        return Index(g, r[2], payload=r[1])
    if kind == "intlike":
        return IntLike(g, r[2], payload=r[1])
    if kind == "index_int":
        return IndexAndInt(g, r[3], payload=r[1], second=r[2])
    if kind == "floatlike":
        return FloatLike(g, value=r[1])
    if kind == "trunc":
        return Truncating(g, value=r[1])
    if kind == "reentrant":
        return Reentrant(g, value=r[1])
    if kind == "truthy":
        return Truthy(g, r[2], payload=r[1])
    if kind == "lenonly":
        return LengthOnly(g)
    # Mappings.
    if kind in ("dict", "dictsub", "ordered", "proxy", "userdict", "defaultdict", "chainmap", "counter"):
        d = DictSub() if kind == "dictsub" else {}
        for kr, vr in r[1]:
            k = build(kr, g)
            if try_hash(k):
                dict.__setitem__(d, k, build(vr, g))
        if kind == "ordered":
            d = collections.OrderedDict(dict.items(d))
            if r[2] and d:
                d.move_to_end(next(iter(d)))  # storage order and iteration order now differ
        elif kind == "proxy":
            g.sources.append(d)
            d = types.MappingProxyType(d)
        elif kind == "userdict":
            d = collections.UserDict(d)
        elif kind == "defaultdict":
            d = collections.defaultdict(list, d)
        elif kind == "chainmap":
            d = collections.ChainMap(d, {})
        elif kind == "counter":
            d = collections.Counter(d)
        return d
    if kind == "itemsmap":
        return ItemsMapping(g, r[3], mode=r[2], pairs=[(build(k, g), build(v, g)) for k, v in r[1]])
    if kind == "itemsprop":
        return (ItemsPropertyMapping if r[1] else ItemsProperty)(g)
    if kind == "itemsattr":
        return ItemsNotCallable(g)
    if kind == "itemsonly":
        return ItemsOnly(g, pairs=[(build(k, g), build(v, g)) for k, v in r[1]])
    if kind == "abcmap":
        store = {}
        for kr, vr in r[1]:
            k = build(kr, g)
            if try_hash(k):
                store[k] = build(vr, g)
        return AbcMapping(g, r[4], store=store, keys_in_order=list(store), iter_mode=r[2], getitem_fails=(
            r[3] if r[3] is not None and r[3] < len(store) else None))
    # Sequences and other containers.
    if kind in ("list", "tuple", "deque", "userlist"):
        items = [build(x, g) for x in r[1]]
        return {"list": list, "tuple": tuple, "deque": collections.deque, "userlist": collections.UserList}[kind](
            items
        )
    if kind == "tuplesub":
        return TupleSub(build(x, g) for x in r[1])
    if kind == "listsub":
        obj = ListSub(build(x, g) for x in r[1])
        obj._g, obj.len_mode, obj.iter_mode = g, r[2], r[3]
        return obj
    if kind == "seq":
        cls = SEQUENCE_CLASSES[(r[2] is not None, r[3] is not None)]
        return cls(g, r[5], items=[build(x, g) for x in r[1]], len_mode=r[2], iter_mode=r[3], getitem_fails=r[4])
    if kind == "pairdict":  # a UserDict {0: a, 1: b}: a sequence of two items, read by position
        return collections.UserDict({0: build(r[1], g), 1: build(r[2], g)})
    if kind == "gen":
        items = [build(x, g) for x in r[1]]
        g.sources.append(items)
        fail_at, exc_kind = r[2], r[3]

        def gen():
            for i, x in enumerate(items):
                if i == fail_at:
                    fail(g, "generator", exc_kind)
                yield x
            if fail_at == len(items):
                fail(g, "generator", exc_kind)

        it = gen()
        g.iterators.append(it)
        return it
    if kind in ("set", "frozenset"):
        items = [x for x in (build(x, g) for x in r[1]) if stable_hash(x) and try_hash(x)]
        return (set if kind == "set" else frozenset)(items)
    if kind in ("keys", "values", "items"):
        d = build(("dict", r[1]), g)
        g.sources.append(d)
        return getattr(d, kind)()
    if kind == "map":
        items = [build(x, g) for x in r[1]]
        g.sources.append(items)
        fail_at = r[2]

        def through(x, counter=iter(range(len(items) + 1))):
            if next(counter) == fail_at:
                fail(g, "map function")
            return x

        it = map(through, items)
        g.iterators.append(it)
        return it
    if kind == "zip":
        a, b = [build(x, g) for x in r[1]], [build(x, g) for x in r[2]]
        g.sources.extend([a, b])
        it = zip(a, b)
        g.iterators.append(it)
        return it
    if kind == "iter":
        items = [build(x, g) for x in r[1]]
        g.sources.append(items)
        it = iter(items)
        g.iterators.append(it)
        return it
    if kind == "fakezip":
        return FakeZip(g, items=[build(x, g) for x in r[1]])
    if kind == "fakevalues":
        return FakeDictValues(g, items=[build(x, g) for x in r[1]])
    if kind == "range":
        return range(r[1])
    if kind == "bytearray":
        return bytearray(r[1])
    raise AssertionError(f"unknown recipe {r!r}")


def snapshot(x):
    """The state of a value as plain data, read without calling any of the caller's methods."""
    t = type(x)
    name = t.__name__
    if x is None or t is bool:
        return (name, x)
    if isinstance(x, int):
        return ("int", name, int.__index__(x))
    if isinstance(x, float):
        return ("float", name, float.hex(x))
    if isinstance(x, str):
        return ("str", name, str.__str__(x))
    if isinstance(x, (bytes, bytearray)):
        return ("bytes", name, bytes.hex(x) if isinstance(x, bytes) else bytearray.hex(x))
    if isinstance(x, (complex, decimal.Decimal, fractions.Fraction, range)):
        return ("number", name, repr(x))
    if isinstance(x, list):
        return ("list", name, [snapshot(e) for e in list.__iter__(x)], snapshot_attrs(x))
    if isinstance(x, tuple):
        return ("tuple", name, [snapshot(e) for e in tuple.__iter__(x)])
    if isinstance(x, dict):
        return ("dict", name, [(snapshot(k), snapshot(v)) for k, v in dict.items(x)])
    if isinstance(x, (set, frozenset)):
        it = set.__iter__(x) if isinstance(x, set) else frozenset.__iter__(x)
        return ("set", name, sorted(repr(snapshot(e)) for e in it))
    if isinstance(x, collections.deque):
        return ("deque", [snapshot(e) for e in collections.deque.__iter__(x)])
    if isinstance(x, types.MappingProxyType):
        return ("proxy", snapshot(dict(x.items())))
    if isinstance(x, (type({}.keys()), type({}.values()), type({}.items()))):
        return ("view", name, snapshot(dict(x.mapping.items())))
    if isinstance(x, (Zoo, collections.UserDict, collections.UserList, collections.ChainMap)):
        return ("object", name, snapshot_attrs(x))
    if isinstance(x, collections.abc.Iterator):
        return ("iterator", name)  # its contents are compared by draining, after the call
    raise AssertionError(f"no snapshot for {name}")


def snapshot_attrs(x):
    attrs = object.__getattribute__(x, "__dict__") if hasattr(x, "__dict__") else {}
    return sorted((k, snapshot(v)) for k, v in attrs.items() if k != "_g")


def drained(it):
    out = []
    try:
        for x in it:
            out.append(snapshot(x))
    except (Exception, Halt) as exc:
        out.append(("raised", type(exc).__name__, str(exc)))
    return out


def exact(value):
    """A result with its container types and dict key orders made part of equality."""
    if type(value) is dict:
        return ("dict", tuple((exact(k), exact(v)) for k, v in value.items()))
    if type(value) in (list, tuple):
        return (type(value).__name__, tuple(exact(x) for x in value))
    if type(value) is int:
        return value
    raise AssertionError(f"unexpected {type(value).__name__} in a result")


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


# ---------------------------------------------------------------------------------------------
# Recipes.


def weighted(*pairs):
    """one_of with integer weights."""
    return st.one_of(*[s for w, s in pairs for _ in range(w)])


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
        (6, st.tuples(st.just("value"), values)),
        (1, st.tuples(st.just("raise"), exc_kinds)),
        (1, st.tuples(st.just("value"), out_of_range | st.sampled_from([1.5, "3", None, True, False]))),
        (1, st.tuples(st.just("myint"), small_index)),
    )


def integers(wild):
    """A value in an integer position."""
    fine = weighted(
        (12, st.tuples(st.just("int"), in_range)),
        (1, st.tuples(st.just("bool"), st.booleans())),
        (1, st.tuples(st.just("myint"), small_index)),
        (2, st.tuples(st.just("index"), st.tuples(st.just("value"), in_range), rmodes)),
        (1, st.tuples(st.just("intlike"), st.tuples(st.just("value"), small_index), rmodes)),
        (1, st.tuples(st.just("decimal"), small_index.map(str))),
        (1, st.tuples(st.just("fraction"), st.integers(-20, 20), st.integers(1, 3))),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.tuples(st.just("int"), out_of_range),
        st.tuples(st.just("index"), payloads(in_range), rmodes),
        st.tuples(st.just("intlike"), payloads(in_range), rmodes),
        st.tuples(st.just("index_int"), payloads(out_of_range), payloads(in_range), rmodes),
        st.tuples(st.just("floatlike"), small_index),
        st.tuples(st.just("trunc"), small_index),
        st.tuples(st.just("reentrant"), small_index),
        st.tuples(st.just("float"), st.sampled_from([1.0, -0.0, 2.5, float("nan"), float("inf")])),
        st.tuples(st.just("myfloat"), st.sampled_from([1.0, 3.0])),
        st.tuples(st.just("str"), st.sampled_from(["1", "x", "std::x", ""])),
        st.tuples(st.just("numstr"), st.sampled_from(["7", "-2", "99999999999", "x"])),
        st.tuples(st.just("bytes"), st.sampled_from([b"1", b""])),
        st.tuples(st.just("decimal"), st.sampled_from(["2.5", "NaN", "Infinity", "1e20", "-3"])),
        st.tuples(st.just("complex"), st.integers(0, 2), st.integers(0, 1)),
        st.tuples(st.just("none")),
    )
    return weighted((6, fine), (1, strange), (1, anything))


def entries(wild, max_size=4):
    return st.lists(st.tuples(integers(wild), integers(wild)), max_size=max_size)


def equations(wild):
    """A value in an equation position."""
    fine = weighted(
        (10, st.tuples(st.just("dict"), entries(wild))),
        (1, st.tuples(st.just("dictsub"), entries(wild))),
        (1, st.tuples(st.just("ordered"), entries(wild), st.booleans())),
        (1, st.tuples(st.just("proxy"), entries(wild))),
        (1, st.tuples(st.just("userdict"), entries(wild))),
        (1, st.tuples(st.sampled_from(["defaultdict", "chainmap", "counter"]), entries(wild))),
        (2, st.tuples(st.just("itemsmap"), entries(wild), st.sampled_from(["list", "tuple", "iterator"]), rmodes)),
        (1, st.tuples(st.just("abcmap"), entries(wild), st.just("gen"), st.none(), rmodes)),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.tuples(
            st.just("itemsmap"),
            entries(wild),
            st.sampled_from(["raise", "none", "keys", "triples"]) | st.tuples(st.just("fail"), st.integers(0, 3)),
            rmodes,
        ),
        st.tuples(st.just("itemsprop"), st.booleans()),
        st.tuples(st.just("itemsattr")),
        st.tuples(st.just("itemsonly"), entries(wild)),
        st.tuples(
            st.just("abcmap"),
            entries(wild),
            st.sampled_from(["gen", "raise", "nonint"]) | st.tuples(st.just("fail"), st.integers(0, 3)),
            st.none() | st.integers(0, 3),
            rmodes,
        ),
        st.tuples(st.just("list"), st.lists(st.tuples(integers(wild), integers(wild)).map(
            lambda kv: ("tuple", list(kv))), max_size=2)),
        st.tuples(st.just("lenonly")),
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
        (10, st.tuples(st.just("list"), items)),
        (2, st.tuples(st.just("tuple"), items)),
        (1, st.tuples(st.sampled_from(["deque", "userlist", "tuplesub"]), items)),
        (1, st.tuples(st.just("gen"), items, st.none(), st.just("boom"))),
        (1, st.tuples(st.just("map"), items, st.none())),
        (1, st.tuples(st.just("values"), st.lists(st.tuples(st.tuples(st.just("int"), st.integers(0, 9)), element),
                                                  max_size=max_size))),
        (1, st.tuples(st.just("seq"), items, st.just("true"), st.none() | st.just("gen"), st.none(), rmodes)),
        (1, st.tuples(st.just("listsub"), items, st.just("true"), st.just("storage"))),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.tuples(st.just("gen"), items, st.integers(0, max_size), exc_kinds),
        st.tuples(st.just("map"), items, st.integers(0, max_size)),
        st.tuples(st.sampled_from(["set", "frozenset"]), items),
        st.tuples(st.sampled_from(["keys", "items"]), st.lists(st.tuples(integers(wild), element),
                                                               max_size=max_size)),
        st.tuples(st.just("zip"), items, items),
        st.tuples(st.just("iter"), items),
        st.tuples(st.sampled_from(["fakezip", "fakevalues"]), items),
        st.tuples(st.just("seq"), items, st.none() | len_modes, st.none() | iter_modes,
                  st.none() | st.integers(0, 3), rmodes),
        st.tuples(st.just("listsub"), items, len_modes, st.just("storage") | iter_modes),
        st.tuples(st.just("range"), st.integers(0, 3)),
        st.tuples(st.just("bytearray"), st.sampled_from([b"", b"\x01"])),
        st.tuples(st.just("str"), st.sampled_from(["", "ab"])),
        st.tuples(st.just("bytes"), st.sampled_from([b"", b"\x01\x02"])),
        st.tuples(st.just("dict"), entries(wild)),
    )
    return weighted((6, fine), (1, strange), (1, anything))


def pairs(second, wild):
    """A value in a pair position: an integer, then `second`."""
    fine = weighted(
        (8, st.tuples(st.just("tuple"), st.tuples(integers(wild), second).map(list))),
        (2, st.tuples(st.just("list"), st.tuples(integers(wild), second).map(list))),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.tuples(st.sampled_from(["tuple", "list"]), st.lists(integers(wild), max_size=3)),
        st.tuples(st.just("tuple"), st.tuples(integers(wild), second, integers(wild)).map(list)),
        st.tuples(st.just("seq"), st.tuples(integers(wild), second).map(list), st.just("true") | len_modes,
                  st.none(), st.none() | st.integers(0, 1), rmodes),
        st.tuples(st.just("pairdict"), integers(wild), second),
        st.tuples(st.just("gen"), st.tuples(integers(wild), second).map(list), st.none(), st.just("boom")),
        st.tuples(st.just("str"), st.just("ab")),
        st.tuples(st.just("bytes"), st.just(b"\x03\x04")),
    )
    return weighted((6, fine), (1, strange), (1, anything))


def flags(wild):
    fine = weighted(
        (8, st.tuples(st.just("bool"), st.booleans())),
        (1, st.tuples(st.just("none"))),
        (1, st.tuples(st.just("int"), st.integers(-1, 2))),
        (1, st.tuples(st.just("truthy"), st.tuples(st.just("value"), st.booleans()), rmodes)),
    )
    if not wild:
        return fine
    strange = st.one_of(
        st.tuples(st.just("truthy"), payloads(st.booleans()), rmodes),
        st.tuples(st.just("float"), st.sampled_from([0.0, 1.5, float("nan")])),
        st.tuples(st.just("str"), st.sampled_from(["", "no"])),
        st.tuples(st.just("list"), st.just([])),
        st.tuples(st.just("dict"), st.just([])),
        st.tuples(st.just("lenonly")),
        st.tuples(st.just("decimal"), st.sampled_from(["0", "2", "NaN"])),
        st.tuples(st.just("complex"), st.integers(0, 1), st.integers(0, 1)),
        st.tuples(st.just("myint"), st.integers(0, 1)),
    )
    return weighted((6, fine), (1, strange), (1, anything))


# Arbitrary values of every kind, nested.
anything = st.deferred(
    lambda: st.one_of(
        st.tuples(st.just("int"), in_range | out_of_range),
        st.tuples(st.just("bool"), st.booleans()),
        st.tuples(st.just("none")),
        st.tuples(st.just("float"), st.floats(allow_nan=True)),
        st.tuples(st.just("str"), st.text(max_size=3)),
        st.tuples(st.just("bytes"), st.binary(max_size=3)),
        st.tuples(st.just("index"), payloads(in_range), rmodes),
        st.tuples(st.just("truthy"), payloads(st.booleans()), rmodes),
        st.tuples(st.sampled_from(["list", "tuple", "set", "frozenset", "deque"]), st.lists(anything, max_size=3)),
        st.tuples(st.just("gen"), st.lists(anything, max_size=3), st.none() | st.integers(0, 3), exc_kinds),
        st.tuples(st.sampled_from(["dict", "proxy", "keys", "values", "items"]),
                  st.lists(st.tuples(anything, anything), max_size=3)),
        st.tuples(st.just("itemsmap"), st.lists(st.tuples(anything, anything), max_size=3),
                  st.sampled_from(["list", "keys"]), rmodes),
        st.tuples(st.just("zip"), st.lists(anything, max_size=2), st.lists(anything, max_size=2)),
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


ARGUMENTS = {(name, wild): _arguments(name, wild) for name in CONVERSIONS for wild in (False, True)}


@st.composite
def calls(draw, name):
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


FUNCTIONS = list(CONVERSIONS)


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

i = lambda v: ("int", v)  # noqa: E731
EQ12 = ("dict", [(i(1), i(1)), (i(2), i(1))])


def items_mapping(pairs, mode="list", rmode="plain"):
    return ("itemsmap", pairs, mode, rmode)


CORNER_CASES = {
    # Keys equal in Python merge in dict(items()) (last value); keys equal only once converted
    # keep the first entry read.
    "items-true-and-one": ("ibps_to_blocks", [("list", [items_mapping([(i(1), i(5)), (("bool", True), i(7))])])],
                           [(1, [{1: 7}])]),
    "items-index-and-one": ("ibps_to_blocks", [("list", [items_mapping(
        [(i(1), i(5)), (("index", ("value", 1), "plain"), i(7))])])], [(1, [{1: 5}])]),
    "dict-index-and-one": ("ibps_to_blocks", [("list", [("dict", [(("index", ("value", 1), "plain"), i(7)),
                                                                   (i(1), i(5))])])], [(1, [{1: 7}])]),
    "ordered-storage-order": ("ibps_to_blocks", [("list", [("ordered", [(("index", ("value", 2), "plain"), i(3)),
                                                                         (i(2), i(4))], True)])], [(2, [{2: 3}])]),
    "dict-subclass-storage": ("solve_ibps", [("list", [("dictsub", [(i(4), i(2))])]), ("bool", False)],
                              [(4, {4: 2})]),
    # Sequences by the protocol, not by type.
    "userdict-empty-as-list": ("solve_ibps", [("userdict", []), ("bool", False)], []),
    "userdict-as-pair": ("gauss_bwd_elim", [("list", [("pairdict", i(3), ("dict", [(i(3), i(1))]))]),
                                            ("bool", False)], [(3, {3: 1})]),
    "range-as-empty-list": ("ibps_to_blocks", [("range", 0)], []),
    "bytearray-as-empty-list": ("ibps_to_blocks", [("bytearray", b"")], []),
    "named-zip-is-drained": ("ibps_to_blocks", [("fakezip", [EQ12])], [(1, [{1: 1, 2: 1}])]),
    "tuple-subclass-iter": ("ibps_to_blocks", [("tuplesub", [("dict", [(i(1), i(2))]), EQ12])],
                            [(1, [{1: 1, 2: 1}, {1: 2}])]),
    "list-iterator-refused": ("ibps_to_blocks", [("iter", [EQ12])], "refused"),
    "dict-refused-as-list": ("ibps_to_blocks", [("dict", [])], "refused"),
    "zip-of-pairs": ("gauss_bwd_elim", [("zip", [i(3)], [("dict", [(i(3), i(2))])]), ("bool", True)],
                     [(3, {3: 2})]),
    "dict-items-as-pairs": ("gauss_bwd_elim", [("items", [(i(3), ("dict", [(i(3), i(2))]))]), ("none",)],
                            [(3, {3: 2})]),
    # Integers.
    "numeric-str-through-int": ("replace_sint", [("numstr", "7"), ("list", [])], []),
    "index-raising-is-a-refusal": ("replace_sint", [("index", ("raise", "boom"), "plain"), ("list", [])], "refused"),
    "index-huge-then-int": ("replace_sint", [("index_int", ("value", 2**70), ("value", 1), "plain"),
                                             ("list", [EQ12, EQ12])], [{}]),
    "index-returns-bool": ("replace_sint", [("index", ("value", True), "plain"), ("list", [])], "refused"),
    "decimal-truncated": ("replace_sint", [("decimal", "2.5"), ("list", [])], []),
    "fraction-truncated": ("replace_sint", [("fraction", 7, 2), ("list", [])], []),
    "trunc-deprecated": ("replace_sint", [("trunc", 1), ("list", [])], "refused"),
    "float-subclass-with-index": ("replace_sint", [("myfloat", 1.0), ("list", [])], "refused"),
    "int-subclass-read-directly": ("replace_sint", [("myint", 2), ("list", [("dict", [(i(2), i(1))]), EQ12])],
                                   [{1: 1}]),
    "reentrant-index": ("replace_sint", [("reentrant", 1), ("list", [EQ12, ("dict", [(i(1), i(3))])])],
                        [{2: 1}]),
    # Flags.
    "bool-raising-is-a-refusal": ("solve_ibps", [("list", []), ("truthy", ("raise", "boom"), "plain")], "refused"),
    "bool-returning-int": ("solve_ibps", [("list", []), ("truthy", ("value", 1), "plain")], "refused"),
    "length-is-no-truth": ("solve_ibps", [("list", []), ("lenonly",)], "refused"),
    "complex-flag": ("solve_ibps", [("list", []), ("complex", 0, 1)], []),
    # Errors of the caller's objects: passed on, or swallowed where the binding only probes.
    "len-raises": ("solve_ibps", [("seq", [], "raise", None, None, "plain"), ("bool", False)], "raised"),
    "len-negative": ("solve_ibps", [("seq", [], "negative", None, None, "plain"), ("bool", False)], "raised"),
    "len-overflows": ("solve_ibps", [("seq", [], "overflow", None, None, "plain"), ("bool", False)], "raised"),
    "len-beyond-max-size": ("solve_ibps", [("seq", [], "maxsize", None, None, "plain"), ("bool", False)], "raised"),
    "len-missing": ("solve_ibps", [("seq", [], None, None, None, "plain"), ("bool", False)], "raised"),
    "iter-fails-midway": ("solve_ibps", [("seq", [EQ12, EQ12], "true", ("fail", 1), None, "plain"),
                                         ("bool", False)], "raised"),
    "old-iteration-protocol": ("ibps_to_blocks", [("seq", [EQ12], "true", None, None, "plain")],
                               [(1, [{1: 1, 2: 1}])]),
    "getitem-fails-in-pair": ("gauss_bwd_elim", [("list", [("seq", [i(3), EQ12], "true", None, 1, "plain")]),
                                                 ("bool", False)], "raised"),
    "generator-drained-before-reading": ("solve_ibps", [("gen", [("str", "x")], 1, "halt"), ("bool", False)],
                                         "raised"),
    "generator-untouched-after-refusal": ("replace_sint", [("float", 1.0), ("gen", [EQ12], None, "boom")],
                                          "refused"),
    "items-raises": ("solve_ibps", [("list", [items_mapping([], "raise")]), ("bool", False)], "raised"),
    "items-non-iterable": ("solve_ibps", [("list", [items_mapping([], "none")]), ("bool", False)], "raised"),
    "items-not-pairs": ("solve_ibps", [("list", [items_mapping([(i(1), i(2))], "keys")]), ("bool", False)],
                        "raised"),
    "items-triples": ("solve_ibps", [("list", [items_mapping([(i(1), i(2))], "triples")]), ("bool", False)],
                      "raised"),
    "items-property-probe-swallowed": ("solve_ibps", [("list", [("itemsprop", False)]), ("bool", False)],
                                       "refused"),
    "items-property-of-a-mapping": ("solve_ibps", [("list", [("itemsprop", True)]), ("bool", False)], "raised"),
    "items-not-callable": ("solve_ibps", [("list", [("itemsattr",)]), ("bool", False)], "refused"),
    "abc-mapping-getitem-fails": ("solve_ibps", [("list", [("abcmap", [(i(1), i(2))], "gen", 0, "plain")]),
                                                 ("bool", False)], "raised"),
    # The refusal message.
    "repr-raises": ("replace_sint", [("index", ("raise", "boom"), "raise"), ("list", [])], "refused"),
    "repr-not-a-str": ("replace_sint", [("index", ("raise", "boom"), "nonstr"), ("list", [])], "refused"),
    "repr-not-utf8": ("replace_sint", [("index", ("raise", "boom"), "surrogate"), ("list", [])], "refused"),
    "repr-with-nul": ("replace_sint", [("index", ("raise", "boom"), "nul"), ("list", [])], "refused"),
    "repr-naming-std": ("replace_sint", [("str", "std::vector"), ("list", [])], "refused"),
}
if not SANITIZED:  # the sanitizer's allocator aborts instead of failing the allocation
    CORNER_CASES["len-beyond-memory"] = ("solve_ibps", [("seq", [], "huge", None, None, "plain"), ("bool", False)],
                                         "raised")


@pytest.mark.parametrize("case", CORNER_CASES)
def test_corner_cases(case):
    name, recipes, outcome = CORNER_CASES[case]
    kind = check_call(name, recipes)
    if outcome in ("refused", "raised"):
        assert kind.startswith(outcome)
    else:
        assert kind == "result"
        got = getattr(ibp_solver_num, name)(*[build(r, Graph()) for r in recipes])
        assert exact(got) == exact(outcome)


@pytest.mark.parametrize(
    "case, kwargs",
    [
        ("missing", ()),
        ("extra", ()),
        ("keyword", (("arg1", ("bool", True)),)),
        ("keyword-repr-raises", (("flag", ("index", ("value", 1), "raise")),)),
    ],
)
def test_wrong_arity_reads_no_argument(case, kwargs):
    gen = ("gen", [EQ12], None, "boom")
    args = {"missing": [gen], "extra": [gen, ("bool", False), ("none",)]}.get(case, [gen, ("bool", False)])
    if case.startswith("keyword"):
        args = [gen]
    assert check_call("solve_ibps", args, kwargs) == "refused"
