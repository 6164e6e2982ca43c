"""The fuzzer's hostile objects: the caller's values that misbehave (conversion slots that
raise or return nonsense, lengths that lie, iterators that fail midway, mappings with odd
items()), built from recipes (see fuzz_recipes), and snapshots that read a value's state
without calling any of its methods.
"""

import collections
import collections.abc
import dataclasses
import decimal
import fractions
import types

import fuzz_recipes as recipe
import ibp_solver_num
from fuzz_model import LENGTH_BEYOND_MAX_SIZE, LENGTH_BEYOND_MEMORY, Boom, Halt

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
    """What an __index__, __int__ or __bool__ returns, as its Payload recipe says: a value,
    nonsense, or an exception."""
    if payload.action == "raise":
        fail(g, where, payload.value)
    if payload.action == "myint":
        return MyInt(payload.value)
    return payload.value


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
    if isinstance(r, recipe.Value):
        return build_value(r, g)
    if isinstance(r, recipe.Fraction):
        return fractions.Fraction(r.numerator, r.denominator)
    if isinstance(r, recipe.Complex):
        return complex(r.real, r.imag)
    if isinstance(r, recipe.Hook):
        cls = {"index": Index, "intlike": IntLike, "truthy": Truthy}[r.kind]
        return cls(g, r.rmode, payload=r.payload)
    if isinstance(r, recipe.IndexAndInt):
        return IndexAndInt(g, r.rmode, payload=r.index, second=r.int)
    # Mappings.
    if isinstance(r, recipe.Mapping):
        d = DictSub() if r.kind == "dictsub" else {}
        for kr, vr in r.entries:
            k = build(kr, g)
            if try_hash(k):
                dict.__setitem__(d, k, build(vr, g))
        if r.kind == "ordered":
            d = collections.OrderedDict(dict.items(d))
            if r.move_first_to_end and d:
                d.move_to_end(next(iter(d)))  # storage order and iteration order now differ
        elif r.kind == "proxy":
            g.sources.append(d)
            d = types.MappingProxyType(d)
        elif r.kind == "userdict":
            d = collections.UserDict(d)
        elif r.kind == "defaultdict":
            d = collections.defaultdict(list, d)
        elif r.kind == "chainmap":
            d = collections.ChainMap(d, {})
        elif r.kind == "counter":
            d = collections.Counter(d)
        return d
    if isinstance(r, recipe.ItemsMapping):
        return ItemsMapping(g, r.rmode, mode=r.mode, pairs=[(build(k, g), build(v, g)) for k, v in r.entries])
    if isinstance(r, recipe.ItemsProperty):
        return (ItemsPropertyMapping if r.is_mapping else ItemsProperty)(g)
    if isinstance(r, recipe.ItemsOnly):
        return ItemsOnly(g, pairs=[(build(k, g), build(v, g)) for k, v in r.entries])
    if isinstance(r, recipe.AbcMapping):
        store = {}
        for kr, vr in r.entries:
            k = build(kr, g)
            if try_hash(k):
                store[k] = build(vr, g)
        getitem_fails = r.getitem_fails if r.getitem_fails is not None and r.getitem_fails < len(store) else None
        return AbcMapping(g, r.rmode, store=store, keys_in_order=list(store), iter_mode=r.iter_mode,
                           getitem_fails=getitem_fails)
    # Sequences and other containers.
    if isinstance(r, recipe.Container):
        return build_container(r, g)
    if isinstance(r, recipe.ListSub):
        obj = ListSub(build(x, g) for x in r.items)
        obj._g, obj.len_mode, obj.iter_mode = g, r.len_mode, r.iter_mode
        return obj
    if isinstance(r, recipe.CustomSequence):
        cls = SEQUENCE_CLASSES[(r.len_mode is not None, r.iter_mode is not None)]
        return cls(g, r.rmode, items=[build(x, g) for x in r.items], len_mode=r.len_mode, iter_mode=r.iter_mode,
                   getitem_fails=r.getitem_fails)
    if isinstance(r, recipe.PairDict):
        return collections.UserDict({0: build(r.first, g), 1: build(r.second, g)})
    if isinstance(r, recipe.Generator):
        items = [build(x, g) for x in r.items]
        g.sources.append(items)
        fail_at, exc_kind = r.fail_at, r.exception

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
    if isinstance(r, recipe.DictView):
        d = build(recipe.Mapping("dict", r.entries), g)
        g.sources.append(d)
        return getattr(d, r.kind)()
    if isinstance(r, recipe.MapIterator):
        items = [build(x, g) for x in r.items]
        g.sources.append(items)
        fail_at = r.fail_at

        def through(x, counter=iter(range(len(items) + 1))):
            if next(counter) == fail_at:
                fail(g, "map function")
            return x

        it = map(through, items)
        g.iterators.append(it)
        return it
    if isinstance(r, recipe.Zip):
        a, b = [build(x, g) for x in r.first], [build(x, g) for x in r.second]
        g.sources.extend([a, b])
        it = zip(a, b)
        g.iterators.append(it)
        return it
    raise AssertionError(f"unknown recipe {r!r}")


def build_value(r, g):
    kind = r.kind
    if kind == "int":
        return int(str(r.value))  # a fresh object, not a shared constant
    if kind in ("bool", "float", "str", "bytes"):
        return r.value
    if kind == "none":
        return None
    if kind == "myint":
        return MyInt(r.value)
    if kind == "myfloat":
        return MyFloat(r.value)
    if kind == "numstr":
        return NumStr(r.value)
    if kind == "decimal":
        return decimal.Decimal(r.value)
    if kind == "floatlike":
        return FloatLike(g, value=r.value)
    if kind == "trunc":
        return Truncating(g, value=r.value)
    if kind == "reentrant":
        return Reentrant(g, value=r.value)
    if kind == "lenonly":
        return LengthOnly(g)
    if kind == "itemsattr":
        return ItemsNotCallable(g)
    if kind == "range":
        return range(r.value)
    if kind == "bytearray":
        return bytearray(r.value)
    raise AssertionError(f"unknown recipe {r!r}")


def build_container(r, g):
    kind = r.kind
    if kind in ("list", "tuple", "deque", "userlist"):
        items = [build(x, g) for x in r.items]
        return {"list": list, "tuple": tuple, "deque": collections.deque, "userlist": collections.UserList}[kind](
            items
        )
    if kind == "tuplesub":
        return TupleSub(build(x, g) for x in r.items)
    if kind in ("set", "frozenset"):
        items = [x for x in (build(x, g) for x in r.items) if stable_hash(x) and try_hash(x)]
        return (set if kind == "set" else frozenset)(items)
    if kind == "iter":
        items = [build(x, g) for x in r.items]
        g.sources.append(items)
        it = iter(items)
        g.iterators.append(it)
        return it
    if kind == "fakezip":
        return FakeZip(g, items=[build(x, g) for x in r.items])
    if kind == "fakevalues":
        return FakeDictValues(g, items=[build(x, g) for x in r.items])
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
    if dataclasses.is_dataclass(x) and not isinstance(x, type):  # a recipe held by a hostile object
        return ("recipe", name, [snapshot(getattr(x, f.name)) for f in dataclasses.fields(x)])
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
