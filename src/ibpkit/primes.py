"""The prime field: the default prime, primality, prime checks and inverses."""

from __future__ import annotations

#: the prime that every command and function uses unless told otherwise
DEFAULT_PRIME = 1000003

# Miller-Rabin with the first twelve primes as bases decides every n below
# 3.3e24, which covers all 64-bit numbers.
_BASES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)


def is_prime(n: int) -> bool:
    """Whether the integer `n` is prime (exact for n < 2**64)."""
    n = int(n)
    if n < 2:
        return False
    for b in _BASES:
        if n % b == 0:
            return n == b
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in _BASES:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def check_prime(prime: int) -> int:
    """`prime` as an int, or ValueError unless it is a prime with 2 < p < 2**63."""
    if isinstance(prime, bool) or not hasattr(type(prime), "__index__"):
        raise TypeError("the prime must be an integer, not %s" % type(prime).__name__)
    p = int(prime.__index__())
    if not 2 < p < 2**63:
        raise ValueError("the prime must lie between 2 and 2**63 (both excluded), not %d" % p)
    if not is_prime(p):
        raise ValueError("%d is not a prime number" % p)
    return p


def inverse_mod(x: int, prime: int = DEFAULT_PRIME) -> int:
    """Inverse of x modulo `prime`; ValueError for zero."""
    x %= prime
    if x == 0:
        raise ValueError("division by zero modulo %d" % prime)
    return pow(x, prime - 2, prime)


def is_wide(prime: int) -> bool:
    """Whether residues modulo `prime` are too wide for int64 arithmetic:
    products of a seed's exponents (below 2**8 in size, at most 16 of them)
    with residues of 31 bits still fit int64, those of larger primes do not.
    Wide identity coefficients are Python ints, and the generated equations'
    coefficients uint64 (see ibpkit.systems)."""
    return prime >= 2**31
