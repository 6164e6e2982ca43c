"""Every reconstruction method against one table of known formulas, through a black box.

The box evaluates known rational functions of (d, x) modulo a prime; the
degree probes, the method and the prime loop must give them back exactly.
A method added to the registry runs here with no other change.
"""

import random

import pytest
import sympy

from ibpkit.errors import CheckFailed
from ibpkit.reconstruct import driver, methods
from ibpkit.reconstruct.rationals import random_prime

d, x = sympy.symbols("d x")

#: name -> formula in (d, x)
KNOWN = {
    "sparse": (d**5 * x**7 + 3 * d * x**2 - 1) / (x + 1),
    "dense": (d**2 + d * x + x**2) / (d - x),
    "several factors": (d - 4) / ((x + 1)**2 * (d - 2 * x) * (d + 3)),
    "zero": sympy.Integer(0),
    "d alone": (d - 3) / (d - 4),
    "a number one prime cannot read": sympy.Rational(2**40 + 7, 3**25) * x / (d + 1),
}


class KnownBox:
    """The formulas' values at points (d, x) modulo `prime`, counted."""

    def __init__(self, exprs, prime):
        self.funcs = [sympy.lambdify((d, x), sympy.fraction(sympy.together(e)), "math")
                      for e in exprs]
        self.prime, self.points = prime, 0
        self.nvars = 2

    def evaluate(self, points, stage=""):
        self.points += len(points)
        p, rows = self.prime, []
        for z in points:
            row = []
            for f in self.funcs:
                num, den = f(*z)
                row.append(int(num) % p * pow(int(den) % p, -1, p) % p)
            rows.append(row)
        return rows


def formula(shape, vector):
    """The rational function that a method's monomials and rational
    coefficients stand for."""
    if shape is None:
        return sympy.Integer(0)

    def poly(monos, coeffs):
        return sum(sympy.Rational(c.numerator, c.denominator) * d**m[0] * x**m[1]
                   for m, c in zip(monos, coeffs))

    return sympy.cancel(poly(shape.num, vector[:len(shape.num)])
                        / poly(shape.den, vector[len(shape.num):]))


@pytest.mark.parametrize("name", list(methods.METHODS))
def test_every_method_gives_back_the_known_formulas(name):
    rng = random.Random(11)
    exprs = list(KNOWN.values())
    primes = [random_prime(rng)]
    box = KnownBox(exprs, primes[0])
    degrees, probe = driver.probe(box, primes[0], rng)
    method = methods.METHODS[name](degrees, box.nvars, rng)
    first = method.first_prime(box, primes[0], probe)

    def further(prime, rationals):
        return method.further_prime(KnownBox(exprs, prime), prime, rationals)

    def checked(rationals):
        got = [formula(s, v) for s, v in zip(method.shapes, rationals)]
        wrong = [k for k, (g, e) in zip(KNOWN, zip(got, exprs)) if sympy.cancel(g - e) != 0]
        if wrong:
            raise CheckFailed("wrong: %s" % ", ".join(wrong))
        return got

    got = driver.settle_primes(rng, primes, len(exprs), first, further, checked)
    assert [sympy.cancel(g - e) for g, e in zip(got, exprs)] == [0] * len(exprs)
    # the large number needs a second prime; the others read at the first
    assert len(primes) == 2


def test_the_registry_feeds_the_choice_and_its_refusals():
    assert methods.CHOICES == ("auto",) + tuple(methods.METHODS)
    with pytest.raises(ValueError, match="method must be auto, dense or sparse, not 'fast'"):
        methods.check_method("fast")
    for name, method in methods.METHODS.items():
        assert method.name == name and method.summary
