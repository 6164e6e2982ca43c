"""The dense method: each coefficient as the ansatz N/D with every monomial under its probed degrees.

N(z) - c(z) D(z) = 0 at enough random points is a linear system modulo
the prime (ibpkit.reconstruct.ansatz) with a one-dimensional solution
space, made unique by setting one coefficient of D, the anchor chosen at
the first prime, to 1.  Every prime takes as many points as the largest
ansatz has unknowns; the first reuses the degree probes' points.
"""

from __future__ import annotations

from typing import Sequence

from ...errors import ReconstructionError
from ..ansatz import EXTRA_POINTS, Ansatz, Degrees, powers
from ..blackbox import BlackBox, Point, Row
from .base import Method, Rationals, Residues
from .memory import dense_refusal

#: an ansatz this small is always dense: it needs no structured points, its first
#: prime reuses the probes' points, and its system is solved in microseconds
DENSE_POINTS = 64
#: draws of more random points while a solution space is wider than one
WIDENINGS = 8


def dense_points(degrees: Sequence[Degrees]) -> int:
    """Points a prime after the first takes with the dense ansatz."""
    return max((Ansatz(d).unknowns for d in degrees if not d.zero), default=0) + EXTRA_POINTS


class DenseAnsatz(Method):
    name = "dense"
    summary = "the ansatz with every monomial under the probed degrees"

    @classmethod
    def cost(cls, degrees: Sequence[Degrees], nvars: int) -> int:
        # so small a system is always taken: see DENSE_POINTS
        points = dense_points(degrees)
        return 0 if points <= DENSE_POINTS else points

    @classmethod
    def cost_text(cls, degrees: Sequence[Degrees], nvars: int) -> str:
        return "dense ansatz %d points a prime" % dense_points(degrees)

    @classmethod
    def refusal(cls, degrees: Sequence[Degrees], nvars: int) -> str | None:
        unknowns = dense_points(degrees) - EXTRA_POINTS
        return dense_refusal(unknowns, unknowns + EXTRA_POINTS)

    def first_prime(self, box: BlackBox, prime: int,
                    probe: tuple[list[Point], list[Row]]) -> Residues:
        self.shapes = [None if d.zero else Ansatz(d) for d in self.degrees]
        self.anchors: dict[int, int] = {}
        points, rows = probe
        return self._solve(box, prime, "ansatz", list(points), list(rows), first=True)

    def further_prime(self, box: BlackBox, prime: int, rationals: Rationals) -> Residues:
        return self._solve(box, prime, "", [], [], first=False)

    def _solve(self, box: BlackBox, prime: int, stage: str, points: list[Point],
               rows: list[Row], first: bool) -> Residues:
        """Every ansatz solved modulo `prime` from the points, adding random
        points while a solution space has more than one dimension:
        {coefficient: solution vector scaled to anchor 1}.  At the first
        prime, the anchors (the position in D of the coefficient set to 1)
        are chosen."""
        ansatze = self.shapes
        need = max((a.unknowns for a in ansatze if a is not None), default=0) + EXTRA_POINTS
        top = max((max(a.degrees.num_total, a.degrees.den_total) for a in ansatze
                   if a is not None), default=0)
        for _attempt in range(WIDENINGS):
            if len(points) < need:
                more = [tuple(self.rng.randrange(2, prime) for _ in range(self.nvars))
                        for _ in range(need - len(points))]
                rows = rows + box.evaluate(more, stage)
                points = points + more
            table = [powers(z, top, prime) for z in points]
            solutions, wide = {}, 0
            for k, a in enumerate(ansatze):
                if a is None:
                    continue
                basis = a.solve(points, [row[k] for row in rows], prime, table)
                if not basis:
                    raise ReconstructionError(
                        "coefficient %d has no solution with the probed degrees modulo %d"
                        % (k, prime))
                if len(basis) > 1:
                    wide = max(wide, len(basis) - 1)   # each random point removes one
                    continue
                solutions[k] = self._anchored(k, basis[0], a, prime, first)
            if not wide:
                return solutions
            need = len(points) + wide
        raise ReconstructionError("the ansatz keeps more than one solution modulo %d" % prime)

    def _anchored(self, k: int, vector: list[int], ansatz: Ansatz, prime: int,
                  first: bool) -> list[int]:
        """The solution vector of coefficient k scaled so that its anchor is 1."""
        if first:
            anchor = next((j for j, v in enumerate(vector[len(ansatz.num):]) if v), None)
            if anchor is None:
                raise ReconstructionError("coefficient %d has a zero denominator" % k)
            self.anchors[k] = anchor
        scale = vector[len(ansatz.num) + self.anchors[k]]
        if scale == 0:
            raise ReconstructionError("the prime %d divides the denominator coefficient "
                                      "that normalises coefficient %d" % (prime, k))
        inverse = pow(scale, -1, prime)
        return [v * inverse % prime for v in vector]
