"""The fuzzer's model of the boundary: which values each argument position accepts, how the
binding reads them (which protocol it asks for, in which order, which errors of the caller's
objects it swallows and which it passes on), the refusal message, and the outcome of a call.

`expected_call` applies the conversion rules of the integer, the flag, the mapping, the list and
the pair to a call's arguments and then runs the reference model of the computation.
"""

import collections
import collections.abc
import ctypes
import operator
import sys
import types

import ibp_solver_num
import reference as ref
from support import INT32_MAX, INT32_MIN, SIGNATURES

LONG_MIN, LONG_MAX = -(2**63), 2**63 - 1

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


# Raised by the caller's own conversion methods, these stop the call instead of refusing the value.
PASSED_ON = (KeyboardInterrupt, SystemExit, MemoryError)


def expect_int(obj):
    """A 32-bit integer: ints (and bools) and __index__ directly; other numbers once through int(),
    which must then give the value itself when it has no __index__."""
    if isinstance(obj, float):
        raise Refused
    try:
        value = operator.index(obj)
    except PASSED_ON:
        raise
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
        if not hasattr(type(obj), "__index__") and not value == obj:
            raise Refused
    except PASSED_ON:
        raise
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
