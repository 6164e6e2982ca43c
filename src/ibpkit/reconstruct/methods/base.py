"""What a reconstruction method is: the formulas' numbers at a first prime, then at each further prime.

A method finds, modulo a prime, the coefficients of every formula's
numerator and denominator from a black box (blackbox.BlackBox).  The prime
loop (driver.settle_primes) calls first_prime once, then further_prime for
each prime it adds, with the rational numbers read so far; it combines the
residues over the primes and reads them as rational numbers.  After
first_prime, `shapes` holds each coefficient's monomials (num, den), the
order of its residue vector, or None for a zero coefficient.

A method also says, before its first point, what a prime costs it (cost:
points, for the choice between methods; cost_text: the same in words) and
whether it fits in memory (refusal: why not, or None).
"""

from __future__ import annotations

import random
from abc import ABC, abstractmethod
from typing import TYPE_CHECKING, Callable, ClassVar, Sequence

from ..ansatz import Degrees
from ..blackbox import BlackBox, Point, Row

if TYPE_CHECKING:
    from ...families import Family

#: {coefficient: residue vector} modulo one prime, zero coefficients left out
Residues = dict[int, list[int]]
#: {coefficient: rational vector, or None while a number of it does not read}
Rationals = dict


class Method(ABC):
    """A reconstruction method for coefficients of the probed `degrees` in
    `nvars` variables; `rng` draws its random numbers, `say` takes its notes;
    `family`, where given, may tell it more (the factors a denominator may
    have)."""

    name: ClassVar[str]
    #: what the command's help says of it
    summary: ClassVar[str]

    def __init__(self, degrees: Sequence[Degrees], nvars: int, rng: random.Random,
                 say: Callable[[str], None] = lambda text: None, family: Family | None = None):
        self.degrees, self.nvars, self.rng, self.say = list(degrees), nvars, rng, say
        self.family = family
        self.shapes: list = []

    @classmethod
    @abstractmethod
    def cost(cls, degrees: Sequence[Degrees], nvars: int) -> int:
        """The points a prime costs (a lower bound where not known)."""

    @classmethod
    @abstractmethod
    def cost_text(cls, degrees: Sequence[Degrees], nvars: int) -> str:
        """The cost in words, e.g. "dense ansatz 45 points a prime"."""

    @classmethod
    def refusal(cls, degrees: Sequence[Degrees], nvars: int) -> str | None:
        """Why the method cannot run in the memory free, or None."""
        return None

    @abstractmethod
    def first_prime(self, box: BlackBox, prime: int,
                    probe: tuple[list[Point], list[Row]]) -> Residues:
        """The residues modulo the first prime; `probe` holds the degree
        probes' points and rows there, which a method may reuse."""

    @abstractmethod
    def further_prime(self, box: BlackBox, prime: int, rationals: Rationals) -> Residues:
        """The residues modulo a further prime, given the rational vectors
        read from the primes before."""
