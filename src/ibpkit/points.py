"""Points: values of d and the invariants, exact or drawn from a point seed, as residues."""

from __future__ import annotations

import fractions
import json
import math
import random
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Union

import numpy as np

from .primes import DEFAULT_PRIME

if TYPE_CHECKING:
    from .families import Family

#: an exact value as a point takes it: an int, a Fraction or a string such as "-3/7"
Exact = Union[int, fractions.Fraction, str]

#: a point of exact values, {"d": value, invariant: value, ...}
ExactPoint = Union[dict[str, Exact], dict[str, int], dict[str, fractions.Fraction], dict[str, str]]

#: the most digits an exact value's numerator or denominator may have as text
MAX_DIGITS = 4300

#: an exact value written as text: an integer or a fraction p/q, q > 0
_RATIONAL_TEXT = re.compile(r"[+-]?[0-9]+(?:/[0-9]+)?")


def point_names(family: Family) -> list[str]:
    """The variables of a point of `family`: "d", then its invariants."""
    return ["d"] + list(family.invariants)


@dataclass(frozen=True)
class Scaling:
    """How a coefficient scales with the invariants, which a reconstruction
    uses to set one of them to 1.

    A coefficient of mass dimension D is homogeneous: scaling every
    invariant x by t**dim(x) scales it by t**D.  With `first` (x0) the
    invariant whose dimension `unit` divides every other's, it is
    x0**(D/unit) times a function of d and the reduced variables
    x / x0**weights[x] of the `rest`, which is what the points sample."""

    first: str
    rest: tuple[str, ...]
    weights: tuple[int, ...]    # dim(x) / unit for each of rest
    unit: int

    def power(self, degree: int | fractions.Fraction) -> int | fractions.Fraction:
        """The power of x0 in a coefficient of mass dimension 2*degree
        (degree: the sum of the master's indices less the target's)."""
        power = fractions.Fraction(2 * degree, self.unit)
        return int(power) if power.denominator == 1 else power


def scaling(family: Family) -> Scaling | None:
    """The Scaling of `family`'s invariants (None without invariants):
    x0 is the first invariant whose mass dimension divides every other's,
    which for invariants that are all masses squared is the first one.
    ValueError, saying why, where no invariant's dimension divides every
    other's or all of them are 0."""
    if not family.invariants:
        return None
    dims = family.dimensions or {}
    dim = {x: dims.get(x, 2) for x in family.invariants}
    unit = 0
    for x in family.invariants:
        unit = math.gcd(unit, dim[x])
    first = next((x for x in family.invariants if dim[x] != 0 and abs(dim[x]) == unit), None)
    if first is None:
        raise ValueError(
            "the invariants' mass dimensions (%s) cannot be scaled away: a reconstruction sets "
            "one invariant to 1, which needs one whose dimension is not 0 and divides every "
            "other's; give the family such an invariant (e.g. a mass of dimension 1 beside "
            "invariants of dimension 2)" % ", ".join("%s %d" % (x, dim[x]) for x in family.invariants))
    rest = tuple(x for x in family.invariants if x != first)
    return Scaling(first, rest, tuple(dim[x] // dim[first] for x in rest), dim[first])


def exact_value(name: str, value: Exact) -> fractions.Fraction:
    """The exact rational `value` of the variable `name` as a Fraction.

    value is an int (NumPy ints too), a Fraction, or a string "5", "-3/7",
    "17/3"; floats and bools are refused (TypeError), as is text of any
    other form or a zero denominator (ValueError), each naming the variable."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("the value of %s must be an int, a Fraction or a string such as "
                        "\"17/3\", not a bool" % name)
    if isinstance(value, (int, np.integer)):
        return fractions.Fraction(int(value))
    if isinstance(value, fractions.Fraction):
        return value
    if isinstance(value, str):
        text = value.strip()
        if not _RATIONAL_TEXT.fullmatch(text):
            raise ValueError("the value of %s is %r: write an integer or a fraction p/q "
                             "such as \"-3/7\"" % (name, value))
        num_text, _, den_text = text.partition("/")
        # the bound of CPython's own default, held here whatever another
        # library sets the interpreter's to
        if max(len(num_text.lstrip("+-")), len(den_text)) > MAX_DIGITS:
            raise ValueError("the value of %s cannot be read: more than %d digits"
                             % (name, MAX_DIGITS))
        num, den = int(num_text), int(den_text or 1)
        if den == 0:
            raise ValueError("the value of %s is %r: its denominator is zero" % (name, value))
        return fractions.Fraction(num, den)
    raise TypeError("the value of %s must be an int, a Fraction or a string such as \"17/3\", "
                    "not %s %r" % (name, type(value).__name__, value))


def exact_point(family: Family, point: ExactPoint) -> dict[str, fractions.Fraction]:
    """{name: Fraction} for a point given as a dict of exact values (see
    exact_value) for "d" and every invariant of `family`, in the family's
    order; ValueError naming the variables that are missing or unknown."""
    if not isinstance(point, dict):
        raise TypeError("a point of exact values must be a dict, not %s" % type(point).__name__)
    names = point_names(family)
    missing = [k for k in names if k not in point]
    unknown = [k for k in point if k not in names]
    if missing or unknown:
        raise ValueError("the point %s; a point of %s gives %s" % (" and ".join(filter(None, [
            "lacks %s" % ", ".join(missing) if missing else "",
            "has unknown variable(s) %s" % ", ".join(map(str, unknown)) if unknown else ""])),
            family.name, ", ".join(names)))
    return {k: exact_value(k, point[k]) for k in names}


def residue(name: str, value: Exact, prime: int = DEFAULT_PRIME) -> int:
    """The exact rational `value` of the variable `name` (see exact_value)
    in the field: numerator * denominator^-1 modulo `prime`.  ValueError
    when the prime divides the denominator (of the fraction in lowest
    terms: "7/14" is 1/2)."""
    value = exact_value(name, value)
    if value.denominator % prime == 0:
        raise ValueError("the value of %s is %s, whose denominator vanishes modulo the prime %d"
                         % (name, value, prime))
    return value.numerator * pow(value.denominator, -1, prime) % prime


def make_point(family: Family, point: int | ExactPoint = 1,
               prime: int = DEFAULT_PRIME) -> dict[str, int]:
    """Values of d and the invariants modulo `prime`, in the family's order.

    point is an integer seed (values drawn uniformly from [2, prime)) or a
    dict giving "d" and every invariant explicitly as exact rationals: ints,
    Fractions or strings such as "17/3" (see residue)."""
    if isinstance(point, dict):
        return {k: residue(k, v, prime) for k, v in exact_point(family, point).items()}
    if isinstance(point, bool) or not isinstance(point, int):
        raise TypeError("point must be an int seed or a dict of values")
    rng = random.Random(point)
    return {k: rng.randrange(2, prime) for k in point_names(family)}


def parse_point(text: str) -> int | dict[str, Exact]:
    """A point given on the command line: an int seed ("7") or a JSON object
    of exact values ('{"d": "17/3", "s": 1, "t": "-3/7"}'), read as a dict
    whose values make_point checks.  ValueError saying what is wrong with
    the text (a variable given twice included)."""
    text = text.strip()
    if re.fullmatch(r"[+-]?[0-9]+", text):
        return int(text)

    def no_repeats(pairs: list[tuple[str, Exact]]) -> dict[str, Exact]:
        names = [k for k, _ in pairs]
        twice = sorted({k for k in names if names.count(k) > 1})
        if twice:
            raise ValueError("the point gives %s more than once" % ", ".join(twice))
        return dict(pairs)

    try:
        point = json.loads(text, object_pairs_hook=no_repeats)
    except json.JSONDecodeError as exc:
        raise ValueError("the point %r is neither an int seed nor a JSON object: %s"
                         % (text, exc)) from None
    if not isinstance(point, dict):
        raise ValueError("the point %r is neither an int seed nor a JSON object" % text)
    return point
