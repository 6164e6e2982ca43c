"""Thiele's continued fraction of a function of one variable, grown point by point."""

from __future__ import annotations

#: a continued fraction is complete once it predicts this many new points in a row
AGREEMENTS = 2


class Thiele:
    """f(x) = a0 + (x - x0) / (a1 + (x - x1) / (a2 + ...)) modulo `prime`,
    grown one point at a time until it predicts AGREEMENTS new points in a row."""

    def __init__(self, prime: int) -> None:
        self.prime = prime
        self.nodes: list[int] = []
        self.coefficients: list[int] = []
        self.agreed = 0

    @property
    def done(self) -> bool:
        return self.agreed >= AGREEMENTS

    def value(self, x: int) -> int | None:
        """The fraction at x, or None at a pole."""
        p = self.prime
        if not self.coefficients:
            return None
        v = self.coefficients[-1]
        for node, a in zip(reversed(self.nodes[:-1]), reversed(self.coefficients[:-1])):
            if v == 0:
                return None
            v = (a + (x - node) * pow(v, -1, p)) % p
        return v

    def add(self, x: int, y: int) -> None:
        """Take the point (x, y): count it as predicted, or make it a node.
        A point that would divide by zero (probability about n / prime) is
        passed over; later points take its place."""
        p = self.prime
        if self.coefficients and self.value(x) == y:
            self.agreed += 1
            return
        r = y % p
        for node, a in zip(self.nodes, self.coefficients):
            if r == a or x == node:
                return
            r = (x - node) * pow(r - a, -1, p) % p
        self.nodes.append(x)
        self.coefficients.append(r)
        self.agreed = 0

    def degrees(self) -> tuple[int, int]:
        """(numerator degree, denominator degree) of the reduced fraction;
        the numerator degree is -1 for the zero function."""
        from flint import nmod_poly

        p = self.prime
        num, den = nmod_poly([self.coefficients[-1]], p), nmod_poly([1], p)
        for node, a in zip(reversed(self.nodes[:-1]), reversed(self.coefficients[:-1])):
            num, den = a * num + nmod_poly([-node % p, 1], p) * den, num
        if num.is_zero():
            return -1, 0
        g = num.gcd(den)
        return divmod(num, g)[0].degree(), divmod(den, g)[0].degree()
