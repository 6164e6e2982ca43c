"""A formula's text read as numerator and denominator terms, without SymPy: numbers, names, + - * / ** and parentheses.

SymPy's sympify, together and Poly take about a minute for a formula of
8,000 terms; the reconstruction's check reads every formula it writes, so
a text made only of rational numbers, the variables' names and the
arithmetic of polynomials is read here from Python's own parse of it.
Anything else (an unknown name, a function call, a fractional power) gives
None, and the caller reads the text with SymPy instead.
"""

from __future__ import annotations

import ast
from collections.abc import Iterable, Sequence
from fractions import Fraction
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ..rules import CompiledRational


def values_at(text: str, names: Sequence[str],
              points: Iterable[tuple[Sequence[int], int]]) -> list[int] | None:
    """The values of the formula that `text` writes, evaluated as written at
    `points` ([(values of `names` in order, prime)]): [int], one a point;
    None when the text is not plain arithmetic of numbers and these names.
    ZeroDivisionError when a division by zero modulo the prime is met (a
    pole of the formula at that point).  Cheaper than read_rational for a
    few points: the text is parsed once and walked once a point, with no
    rational arithmetic."""
    try:
        tree = ast.parse(text, mode="eval")
    except (SyntaxError, RecursionError):
        return None
    index = {n: i for i, n in enumerate(names)}
    try:
        return [_Modular(index, values, prime).value(tree.body) for values, prime in points]
    except (_NotPlain, RecursionError):
        return None


class _Modular:
    """A plain formula's value at one point modulo a prime."""

    def __init__(self, index, values, prime):
        self.index, self.values, self.prime = index, values, prime

    def value(self, node):
        p = self.prime
        if isinstance(node, ast.Constant) and type(node.value) is int:
            return node.value % p
        if isinstance(node, ast.Name) and node.id in self.index:
            return self.values[self.index[node.id]] % p
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            v = self.value(node.operand)
            return -v % p if isinstance(node.op, ast.USub) else v
        if not isinstance(node, ast.BinOp):
            raise _NotPlain()
        a = self.value(node.left)
        if isinstance(node.op, ast.Pow):
            power, sign = node.right, 1
            if isinstance(power, ast.UnaryOp) and isinstance(power.op, ast.USub):
                power, sign = power.operand, -1
            if not (isinstance(power, ast.Constant) and type(power.value) is int):
                raise _NotPlain()
            return pow(self.inverse(a) if sign < 0 else a, power.value, p)
        b = self.value(node.right)
        if isinstance(node.op, ast.Add):
            return (a + b) % p
        if isinstance(node.op, ast.Sub):
            return (a - b) % p
        if isinstance(node.op, ast.Mult):
            return a * b % p
        if isinstance(node.op, ast.Div):
            return a * self.inverse(b) % p
        raise _NotPlain()

    def inverse(self, v):
        if v == 0:
            raise ZeroDivisionError("a division by zero modulo %d" % self.prime)
        return pow(v, -1, self.prime)


class _NotPlain(Exception):
    """The text holds something this reader does not read."""


def read_rational(text: str, names: Sequence[str]) -> CompiledRational | None:
    """(numerator terms, denominator terms), each [(exponents, (p, q))]
    with the exponents of `names` in order and the coefficient p/q, of the
    rational function that `text` writes; None when the text is not plain
    arithmetic of numbers and these names."""
    try:
        tree = ast.parse(text, mode="eval")
        num, den = _Reader({n: i for i, n in enumerate(names)}).value(tree.body)
    except (_NotPlain, SyntaxError, RecursionError, ZeroDivisionError):
        return None
    if not den:
        return None
    num_terms, den_terms = ([(e, (c.numerator, c.denominator)) for e, c in sorted(poly.items()) if c]
                            for poly in (num, den))
    return num_terms, den_terms


class _Reader:
    """Polynomials as {exponents: Fraction}; a value as (numerator, denominator)."""

    def __init__(self, index):
        self.index = index
        self.zero = (0,) * len(index)

    def const(self, c):
        return {self.zero: Fraction(c)} if c else {}

    def value(self, node):
        if isinstance(node, ast.Constant) and type(node.value) is int:
            return self.const(node.value), self.const(1)
        if isinstance(node, ast.Name) and node.id in self.index:
            e = list(self.zero)
            e[self.index[node.id]] = 1
            return {tuple(e): Fraction(1)}, self.const(1)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            num, den = self.value(node.operand)
            return ({e: -c for e, c in num.items()} if isinstance(node.op, ast.USub) else num), den
        if isinstance(node, ast.BinOp):
            return self.binary(node)
        raise _NotPlain()

    def binary(self, node):
        if isinstance(node.op, ast.Pow):
            power = node.right
            sign = 1
            if isinstance(power, ast.UnaryOp) and isinstance(power.op, ast.USub):
                power, sign = power.operand, -1
            if not (isinstance(power, ast.Constant) and type(power.value) is int):
                raise _NotPlain()
            num, den = self.value(node.left)
            num, den = self.power(num, power.value), self.power(den, power.value)
            return self.simple(num, den) if sign > 0 else self.simple(den, num)
        (n1, d1), (n2, d2) = self.value(node.left), self.value(node.right)
        if isinstance(node.op, ast.Mult):
            return self.simple(self.mul(n1, n2), self.mul(d1, d2))
        if isinstance(node.op, ast.Div):
            return self.simple(self.mul(n1, d2), self.mul(d1, n2))
        if isinstance(node.op, (ast.Add, ast.Sub)):
            if isinstance(node.op, ast.Sub):
                n2 = {e: -c for e, c in n2.items()}
            if d1 == d2:
                return self.add(n1, n2), d1
            return self.simple(self.add(self.mul(n1, d2), self.mul(n2, d1)), self.mul(d1, d2))
        raise _NotPlain()

    def simple(self, num, den):
        """A constant denominator folded into the numerator."""
        if not den:
            raise ZeroDivisionError()
        if list(den) == [self.zero]:
            c = den[self.zero]
            return {e: v / c for e, v in num.items()}, self.const(1)
        return num, den

    @staticmethod
    def add(a, b):
        out = dict(a)
        for e, c in b.items():
            out[e] = out.get(e, 0) + c
        return {e: c for e, c in out.items() if c}

    def mul(self, a, b):
        if len(a) == 1 and a.get(self.zero) == 1:
            return b
        if len(b) == 1 and b.get(self.zero) == 1:
            return a
        out: dict[tuple[int, ...], Fraction] = {}
        for ea, ca in a.items():
            for eb, cb in b.items():
                e = tuple(x + y for x, y in zip(ea, eb))
                out[e] = out.get(e, 0) + ca * cb
        return {e: c for e, c in out.items() if c}

    def power(self, poly, n):
        if len(poly) == 1:
            (e, c), = poly.items()
            return {tuple(k * n for k in e): c ** n}
        out = self.const(1)
        for _ in range(n):
            out = self.mul(out, poly)
        return out
