"""The ansatz N/D of one coefficient: its degree bounds, monomials and linear system."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from itertools import product

from .sparse import Shape

#: extra points beyond the unknowns of the largest ansatz (their equations check the ansatz)
EXTRA_POINTS = 2


@dataclass(frozen=True)
class Degrees:
    """Degree bounds of one coefficient in the reduced variables: the
    numerator's and the denominator's partial degrees and total degrees.
    num_total is -1 for a coefficient that is zero."""

    num_partial: tuple[int, ...]
    num_total: int
    den_partial: tuple[int, ...]
    den_total: int
    num_rest: int | None = None    # along a line of the invariants' ratios, d fixed
    den_rest: int | None = None

    @property
    def zero(self) -> bool:
        return self.num_total < 0

    def shape(self) -> Shape:
        """The sparse.Shape of the coefficient (d is the first variable)."""
        if self.zero:
            return Shape(-1, 0)
        return Shape(self.num_total, self.den_total, self.num_partial[0], self.den_partial[0],
                     self.num_rest, self.den_rest, tuple(self.num_partial),
                     tuple(self.den_partial))


def monomials(partial: Sequence[int], total: int) -> list[tuple[int, ...]]:
    """Exponent tuples e with e_i <= partial[i] and sum(e) <= total, by
    total degree, then lexicographically."""
    if total < 0:
        return []
    out = [e for e in product(*(range(b + 1) for b in partial)) if sum(e) <= total]
    return sorted(out, key=lambda e: (sum(e), e))


class Ansatz:
    """N/D with the monomials of `degrees`; unknowns are N's coefficients,
    then D's."""

    def __init__(self, degrees: Degrees) -> None:
        self.degrees = degrees
        self.num = monomials(degrees.num_partial, degrees.num_total)
        self.den = monomials(degrees.den_partial, degrees.den_total)

    @property
    def unknowns(self) -> int:
        return len(self.num) + len(self.den)

    def solve(self, points: Sequence[Sequence[int]], values: Sequence[int], prime: int,
              powers: Sequence[Sequence[Sequence[int]]]) -> list[list[int]]:
        """The solution space of N(z) - c D(z) = 0 at the points: a list of
        basis vectors (lists of residues).  powers[k][i][e] is z_i^e at point k."""
        from flint import nmod_mat

        p = prime
        rows = []
        for k, c in enumerate(values):
            pw = powers[k]
            row = [monomial(pw, e) for e in self.num]
            minus_c = -c % p
            row += [minus_c * monomial(pw, e) % p for e in self.den]
            rows.append(row)
        basis, nullity = nmod_mat(rows, p).nullspace()
        return [[int(basis[i, j]) for i in range(self.unknowns)] for j in range(nullity)]


def monomial(powers: Sequence[Sequence[int]], exponents: Sequence[int]) -> int:
    v = 1
    for pw, e in zip(powers, exponents):
        if e:
            v = v * pw[e]
    return v


def powers(point: Sequence[int], top: int, prime: int) -> list[list[int]]:
    """[[z_i^0, ..., z_i^top] for each variable]."""
    out = []
    for z in point:
        row = [1]
        for _ in range(top):
            row.append(row[-1] * z % prime)
        out.append(row)
    return out
