"""Integral families: their definitions, the shipped ones, and their integrals' labels.

How a family becomes a system is told in docs/generator.md.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Iterable

import numpy as np
from numpy.typing import ArrayLike

from .rules import derive


@dataclass
class Family:
    """An integral family, given in plain strings.

    name        -- short name
    loops       -- loop momentum names, e.g. ["k1", "k2"]
    externals   -- independent external momentum names, e.g. ["p1", "p2", "p3"]
    products    -- {(pa, pb): expression in the invariants} for every pair of
                   externals (either order), e.g. {("p1", "p2"): "s/2"}
    invariants  -- names of the kinematic invariants (masses squared included)
    propagators -- [(momentum, mass squared)], e.g. [("k1 + p1", "0")]
    numerators  -- momenta of the irreducible numerators (massless squares)
    symmetries  -- [{name: momentum}] relabelings of loop and external momenta
    """

    name: str
    loops: list
    externals: list
    products: dict
    invariants: list
    propagators: list
    numerators: list = field(default_factory=list)
    symmetries: list = field(default_factory=list)

    @property
    def n(self) -> int:
        return len(self.propagators) + len(self.numerators)

    @property
    def nprop(self) -> int:
        return len(self.propagators)

    def rules(self):
        """The derived shift rules, computed once per family."""
        return derive(self)


    def key(self) -> str:
        """The family's whole definition as one string: what is derived for
        it, cached and learned is named by this."""
        return json.dumps(
            [self.name, self.loops, self.externals,
             sorted([list(k), v] for k, v in self.products.items()),
             self.invariants, self.propagators, self.numerators,
             [sorted(s.items()) for s in self.symmetries]],
            sort_keys=True,
        )


def _box_products(p=("p1", "p2", "p3")):
    # massless legs, p4 = -p1-p2-p3, s = (p1+p2)^2, t = (p2+p3)^2, u = -s-t
    a, b, c = p
    return {(a, a): "0", (b, b): "0", (c, c): "0",
            (a, b): "s/2", (b, c): "t/2", (a, c): "(-s-t)/2"}

FAMILIES = {
    # one-loop massive tadpole
    "tadpole": Family(
        name="tadpole", loops=["k"], externals=[], products={}, invariants=["msq"],
        propagators=[("k", "msq")]),
    # one-loop massless bubble, p^2 = s
    "bubble0": Family(
        name="bubble0", loops=["k"], externals=["p"], products={("p", "p"): "s"},
        invariants=["s"], propagators=[("k", "0"), ("k + p", "0")],
        symmetries=[{"k": "-k - p", "p": "p"}]),
    # one-loop bubble with two equal masses, p^2 = s
    "bubble": Family(
        name="bubble", loops=["k"], externals=["p"], products={("p", "p"): "s"},
        invariants=["s", "msq"], propagators=[("k", "msq"), ("k + p", "msq")],
        symmetries=[{"k": "-k - p", "p": "p"}]),
    # one-loop massless box
    "box": Family(
        name="box", loops=["k"], externals=["p1", "p2", "p3"], products=_box_products(),
        invariants=["s", "t"],
        propagators=[("k", "0"), ("k + p1", "0"), ("k + p1 + p2", "0"), ("k + p1 + p2 + p3", "0")],
        # reflection p1 <-> p2, p3 <-> p4 keeps s and t
        symmetries=[{"k": "-k - p1 - p2", "p1": "p2", "p2": "p1", "p3": "-p1 - p2 - p3"}]),
    # two-loop massless planar double box: k1 runs through the left loop (legs
    # p1, p2), k2 through the right one (legs p3, p4 = -p1-p2-p3)
    "dbox": Family(
        name="dbox", loops=["k1", "k2"], externals=["p1", "p2", "p3"], products=_box_products(),
        invariants=["s", "t"],
        propagators=[("k1", "0"), ("k1 + p1", "0"), ("k1 + p1 + p2", "0"),
                     ("k2 - p1 - p2", "0"), ("k2 - p1 - p2 - p3", "0"), ("k2", "0"),
                     ("k1 + k2", "0")],
        numerators=["k1 - p1 - p2 - p3", "k2 + p1"],
        # left-right: k1 <-> k2, p1 <-> p4, p2 <-> p3
        symmetries=[{"k1": "k2", "k2": "k1", "p1": "-p1 - p2 - p3", "p2": "p3", "p3": "p2"}]),
}


def get_family(name: str) -> Family:
    try:
        return FAMILIES[name]
    except KeyError:
        raise ValueError("unknown family %r; known: %s" % (name, ", ".join(FAMILIES))) from None


#: the label of an integral, "I(a1,...,an)"
LABEL = re.compile(r"I\((-?\d+(?:,-?\d+)*)\)")


def label(exponents: Iterable[int]) -> str:
    """The label "I(a1,...,an)" of the integral with these exponents.

    >>> label((2, 1, 0, -1))
    'I(2,1,0,-1)'
    """
    return "I(%s)" % ",".join(str(int(x)) for x in exponents)


def parse_label(text: str) -> tuple[int, ...]:
    """The exponents of the integral labelled `text` ("I(a1,...,an)");
    ValueError for any other text.

    >>> parse_label("I(2,1,0,-1)")
    (2, 1, 0, -1)
    """
    match = LABEL.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        raise ValueError("%r is no integral label I(a1,...,an)" % (text,))
    return tuple(int(x) for x in match.group(1).split(","))


def dots(exponents: ArrayLike) -> np.ndarray:
    """The number of dots, sum over a_j > 0 of (a_j - 1), of each row of
    `exponents` (or of one exponent vector).

    >>> int(dots((3, 1, 0, -2)))
    2
    """
    a = np.asarray(exponents, dtype=np.int64)
    return np.where(a > 0, a - 1, 0).sum(axis=-1)


def numerator_power(exponents: ArrayLike) -> np.ndarray:
    """The numerator power, sum over a_j < 0 of -a_j, of each row of
    `exponents` (or of one exponent vector).

    >>> int(numerator_power((3, 1, 0, -2)))
    2
    """
    a = np.asarray(exponents, dtype=np.int64)
    return np.where(a < 0, -a, 0).sum(axis=-1)
