"""The sparse method: denominators, then numerators, interpolated term by term (ibpkit.reconstruct.sparse).

At the first prime the denominators come first, from the candidate factors
of the family (factor_guess) and from lines, then the numerators by
Zippel's interpolation: the points grow with the terms found, not with the
monomials under the degree bounds.  At a further prime the terms are
known: with the denominators that the earlier primes read as rational
numbers, one point per numerator term suffices.
"""

from __future__ import annotations

from typing import Callable, Sequence, TypeVar

from ...errors import ReconstructionError
from .. import factor_guess, sparse
from ..ansatz import Degrees
from ..blackbox import BlackBox, Point, Row, stage_name
from ..candidates import candidate_factors
from ..polynomials import Unlucky
from ..rationals import modulo
from .base import Method, Rationals, Residues
from .memory import check_sparse_memory, sparse_refusal

#: draws of new random numbers after an unlucky one, per prime
UNLUCKY_TRIES = 3

T = TypeVar("T")


def sparse_points(degrees: Sequence[Degrees], nvars: int) -> int:
    """A lower bound on the first prime's points with sparse interpolation:
    lines for the denominators and a point per numerator degree, as if
    every polynomial had one term per degree of each variable."""
    live = [d for d in degrees if not d.zero]
    if not live:
        return 0
    num = [max(d.num_partial[i] for d in live) for i in range(nvars)]
    den = [max(d.den_partial[i] for d in live) for i in range(nvars)]
    dens = [d for d in live if d.den_total > 0]
    lines = 0
    if dens:
        rests = [(d.num_rest, d.den_rest) for d in dens]
        if nvars > 1 and all(n is not None and m is not None for n, m in rests):
            rest = max(int(n or 0) + int(m or 0) + 1 for n, m in rests)
            first = max(d.num_partial[0] + d.den_partial[0] + 2 for d in dens)
            lines = 2 * first + (1 + sum(den[1:])) * rest
        else:
            lines = (1 + sum(den)) * max(d.num_total + d.den_total + 1 for d in dens)
    return lines + 1 + sum(num)


def numerator_order(order: Sequence[int]) -> list[int]:
    """The order in which Zippel adds the variables to the numerators:
    `order` with d (variable 0) moved last.  An IBP numerator is dense in d
    (each monomial of the invariants with a polynomial in d), so d adds no
    sparsity to exploit: added last, its stage takes deg_d values times the
    monomials of the invariants, where an invariant added after d takes its
    degree times the monomials of d and the invariants together (for the
    pentagon-box, the numerators' stages 8,927 points against 11,118)."""
    return [v for v in order if v != 0] + [0]


class Terms:
    """The monomials of a sparse coefficient's numerator and denominator, in
    the order of its vector of coefficients (as Ansatz.num and Ansatz.den)."""

    def __init__(self, num: tuple, den: tuple):
        self.num, self.den = num, den

    def vector(self, found: sparse.SparseRational) -> list[int]:
        return [found.num.get(e, 0) for e in self.num] + [found.den.get(e, 0) for e in self.den]


class SparseInterpolation(Method):
    name = "sparse"
    summary = "points that grow with the terms found"

    @classmethod
    def cost(cls, degrees: Sequence[Degrees], nvars: int) -> int:
        return sparse_points(degrees, nvars)

    @classmethod
    def cost_text(cls, degrees: Sequence[Degrees], nvars: int) -> str:
        return "sparse at least %d" % sparse_points(degrees, nvars)

    @classmethod
    def refusal(cls, degrees: Sequence[Degrees], nvars: int) -> str | None:
        points = sparse_points(degrees, nvars)
        return sparse_refusal(points, len(degrees),
                              "the sparse method needs at least %d points a prime" % points)

    def first_prime(self, box: BlackBox, prime: int,
                    probe: tuple[list[Point], list[Row]]) -> Residues:
        nvars, degrees = self.nvars, self.degrees
        live = [d for d in degrees if not d.zero] or degrees
        self._num_degrees = [max(d.num_partial[i] for d in live) for i in range(nvars)]
        self._den_degrees = [max(d.den_partial[i] for d in live) for i in range(nvars)]
        self._kinds = [d.shape() for d in degrees]
        # Zippel's stage j takes deg_j points per term found before it: the
        # numerators' highest degrees first, while the terms are few
        order = sorted(range(nvars), key=lambda i: (-self._num_degrees[i], -self._den_degrees[i]))
        candidates = [] if self.family is None else candidate_factors(self.family)
        evaluate = self._checked(box)
        found = self._lucky(lambda rng: factor_guess.candidate_rational(
            evaluate, self._kinds, self._num_degrees, self._den_degrees, prime, rng, candidates,
            order, note=self.say, num_order=numerator_order(order))[0])
        self._found = found
        self.shapes = [None if f is None else Terms(tuple(sorted(f.num)), tuple(sorted(f.den)))
                       for f in found]
        return {k: t.vector(f) for k, (t, f) in enumerate(zip(self.shapes, found))
                if t is not None}

    def further_prime(self, box: BlackBox, prime: int, rationals: Rationals) -> Residues:
        dens = self._guessed_denominators(rationals, prime)
        evaluate = self._checked(box)
        got = self._lucky(lambda rng: sparse.known_rational(
            evaluate, self._kinds, self._found, prime, rng, dens)[0])
        return {k: t.vector(g) for k, (t, g) in enumerate(zip(self.shapes, got))
                if t is not None}

    def _checked(self, box: BlackBox) -> Callable[[Sequence[Point], str], list[Row]]:
        """box.evaluate, refused before a stage whose points would not fit."""
        count = len(self.degrees)

        def evaluate(points: Sequence[Point], stage: str) -> list[Row]:
            check_sparse_memory(len(points), count,
                                "stage %r" % stage_name(getattr(box, "name", ""), stage))
            return box.evaluate(points, stage)

        return evaluate

    def _lucky(self, compute: Callable[..., T]) -> T:
        """compute(rng), drawn again with new random numbers when unlucky."""
        for _attempt in range(UNLUCKY_TRIES):
            try:
                return compute(self.rng)
            except Unlucky as exc:
                reason = exc
        raise ReconstructionError("unlucky %d times in a row (%s): the degrees or the points do "
                                  "not behave as probed; run again with another seed"
                                  % (UNLUCKY_TRIES, reason))

    def _guessed_denominators(self, rationals: Rationals, prime: int) -> list | None:
        """Every denominator modulo `prime` from the rational numbers the
        earlier primes read, or None while any of them is not read yet."""
        out: list = []
        for k, t in enumerate(self.shapes):
            if t is None:
                out.append(None)
                continue
            known = rationals.get(k)
            if known is None or any(x.denominator % prime == 0 for x in known):
                return None
            den = known[len(t.num):]
            out.append({e: modulo(x, prime) for e, x in zip(t.den, den)})
        return out
