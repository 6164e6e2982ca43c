"""Rational numbers from residues: Chinese remaindering, rational reconstruction, random primes."""

from __future__ import annotations

import math
import random
from collections.abc import Container
from fractions import Fraction

from ..primes import is_prime

#: primes are drawn from [2**62, 2**63): residues fill a machine word
PRIME_BITS = 63


def modulo(x: Fraction, prime: int) -> int:
    """The residue of the rational number x modulo `prime` (which must not
    divide its denominator)."""
    return x.numerator * pow(x.denominator, -1, prime) % prime


def crt(residue1: int, modulus1: int, residue2: int, modulus2: int) -> int:
    """The residue modulo modulus1 * modulus2 (coprime) congruent to both."""
    inverse = pow(modulus1, -1, modulus2)
    k = (residue2 - residue1) * inverse % modulus2
    return (residue1 + modulus1 * k) % (modulus1 * modulus2)


def rational_reconstruct(residue: int, modulus: int) -> Fraction | None:
    """Wang's rational reconstruction: the Fraction n/q with |n|, q below
    sqrt(modulus / 2), gcd(n, q) = 1 and n = residue * q modulo `modulus`,
    or None when there is none (the modulus is then too small for the
    number).  The bound makes the answer unique when it exists."""
    bound = math.isqrt(modulus // 2)
    r0, r1 = modulus, residue % modulus
    t0, t1 = 0, 1
    while r1 > bound:
        q = r0 // r1
        r0, r1 = r1, r0 - q * r1
        t0, t1 = t1, t0 - q * t1
    if t1 == 0 or abs(t1) > bound or math.gcd(r1, abs(t1)) != 1:
        return None
    return Fraction(r1, t1)


def random_prime(rng: random.Random, avoid: Container[int] = ()) -> int:
    """A random prime in [2**62, 2**63) that is not in `avoid`."""
    while True:
        candidate = rng.randrange(2 ** (PRIME_BITS - 1), 2 ** PRIME_BITS) | 1
        if candidate not in avoid and is_prime(candidate):
            return candidate
