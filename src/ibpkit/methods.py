"""Which method finds the formulas at each prime, the dense ansatz or sparse interpolation, and the sparse one's primes.

The dense ansatz (ibpkit.ansatz) has an unknown per monomial under the
probed degrees; sparse interpolation (ibpkit.sparse) needs points that grow
with the terms found.  choose_method weighs them after the degree probes and
refuses, before its first point, a dense system that cannot fit in memory.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import TYPE_CHECKING

from . import factor_guess, sparse
from .candidates import candidate_factors
from .ansatz import EXTRA_POINTS, Ansatz
from .errors import ReconstructionError
from .rationals import modulo

if TYPE_CHECKING:
    from .ansatz import Degrees
    from .sampler import Sampler
    from .sparse import Polynomial, SparseRational

#: the reconstruction's methods: the dense ansatz, sparse interpolation, or the cheaper
METHODS = ("auto", "dense", "sparse")
#: bytes per unknown squared of a dense ansatz system: the rows as Python
#: ints while they are built, and nmod_mat's words
DENSE_BYTES = 48
#: an ansatz this small is always dense: it needs no structured points, its first
#: prime reuses the probes' points, and its system is solved in microseconds
DENSE_POINTS = 64
#: bytes the sparse method holds per value of a coefficient at a point of a
#: stage: a Python int (about 32 bytes) and its slot in the stage's rows, and
#: as much again in the points file's index of the points kept
SPARSE_BYTES = 80
#: draws of new random numbers after an unlucky one, per prime
UNLUCKY_TRIES = 3


def dense_points(degrees: Sequence[Degrees]) -> int:
    """Points a prime after the first takes with the dense ansatz."""
    return max((Ansatz(d).unknowns for d in degrees if not d.zero), default=0) + EXTRA_POINTS


def sparse_points(degrees: Sequence[Degrees], nz: int) -> int:
    """A lower bound on the first prime's points with sparse interpolation:
    lines for the denominators and a point per numerator degree, as if
    every polynomial had one term per degree of each variable."""
    live = [d for d in degrees if not d.zero]
    if not live:
        return 0
    num = [max(d.num_partial[i] for d in live) for i in range(nz)]
    den = [max(d.den_partial[i] for d in live) for i in range(nz)]
    dens = [d for d in live if d.den_total > 0]
    lines = 0
    if dens:
        if nz > 1 and all(d.num_rest is not None for d in dens):
            rest = max(d.num_rest + d.den_rest + 1 for d in dens)  # type: ignore[operator]
            first = max(d.num_partial[0] + d.den_partial[0] + 2 for d in dens)
            lines = 2 * first + (1 + sum(den[1:])) * rest
        else:
            lines = (1 + sum(den)) * max(d.num_total + d.den_total + 1 for d in dens)
    return lines + 1 + sum(num)


def describe_degrees(degrees: Sequence[Degrees], nz: int, chosen: str) -> str:
    """One line: the largest degrees found and what each method will cost."""
    live = [d for d in degrees if not d.zero]
    return ("degrees: %d coefficient(s), %d zero; numerators up to %d, denominators up to %d "
            "in all variables; dense ansatz %d points a prime, sparse at least %d: %s"
            % (len(degrees), len(degrees) - len(live),
               max((d.num_total for d in live), default=0),
               max((d.den_total for d in live), default=0),
               dense_points(degrees), sparse_points(degrees, nz), chosen))


def memory_available() -> int | None:
    """Bytes this process may still use: MemAvailable of /proc/meminfo, or
    None where there is none."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def check_sparse_memory(points: int, count: int, what: str) -> None:
    """ReconstructionError, before any of them is reduced, when `points`
    points of `count` coefficients each would hold more values than the
    memory free; `what` names the stage or the run in the message."""
    need = SPARSE_BYTES * points * count
    free = memory_available()
    if free is not None and need > free:
        raise ReconstructionError(
            "%s: %d points of %d coefficients need about %.1f GB for their values, and %.1f GB "
            "are free" % (what, points, count, need / 1e9, free / 1e9))


def choose_method(degrees: Sequence[Degrees], method: str, nz: int) -> str:
    """"dense" or "sparse" for the probed degrees: `method` itself, or for
    "auto" dense when its points a prime are at most DENSE_POINTS or at most
    a lower bound on the sparse method's first prime, else sparse.  A dense
    ansatz whose system would not fit in memory is refused (method "dense")
    or passed over (method "auto"), before any point of it is reduced."""
    if method not in METHODS:
        raise ValueError("method must be auto, dense or sparse, not %r" % (method,))
    unknowns = dense_points(degrees) - EXTRA_POINTS
    need = DENSE_BYTES * (unknowns + EXTRA_POINTS) * unknowns
    free = memory_available()
    fits = free is None or need <= free
    if method == "dense" and free is not None and need > free:
        raise ReconstructionError(
            "the dense ansatz has %d unknowns: its system needs about %.1f GB, and %.1f GB are "
            "free; use the sparse method" % (unknowns, need / 1e9, free / 1e9))
    if method == "dense" or (method == "auto" and fits and dense_points(degrees) <= max(
            sparse_points(degrees, nz), DENSE_POINTS)):
        return "dense"
    check_sparse_memory(sparse_points(degrees, nz), len(degrees),
                        "the sparse method needs at least %d points a prime"
                        % sparse_points(degrees, nz))
    return "sparse"


@dataclass(frozen=True)
class Terms:
    """The monomials of a sparse coefficient's numerator and denominator, in
    the order of its vector of coefficients (as Ansatz.num and Ansatz.den)."""

    num: tuple[tuple[int, ...], ...]
    den: tuple[tuple[int, ...], ...]

    def vector(self, found: SparseRational) -> list[int]:
        return [found.num.get(e, 0) for e in self.num] + [found.den.get(e, 0) for e in self.den]


def sparse_primes(sampler: Sampler, primes: list[int], degrees: Sequence[Degrees]
                  ) -> tuple[list[Terms | None], dict[int, list[int]],
                             Callable[[int, dict[int, list[Fraction] | None]], dict[int, list[int]]]]:
    """Sparse interpolation at the first prime: (Terms per coefficient or
    None for a zero one, {coefficient: residue vector} at primes[0], and
    solve(prime, rationals) -> the same at a further prime, from the terms
    found and the denominators the rationals read so far give)."""
    nz = sampler.nz
    live = [d for d in degrees if not d.zero] or degrees
    num_degrees = [max(d.num_partial[i] for d in live) for i in range(nz)]
    den_degrees = [max(d.den_partial[i] for d in live) for i in range(nz)]
    shapes = [d.shape() for d in degrees]
    # Zippel's stage j takes deg_j points per term found before it: the
    # numerators' highest degrees first, while the terms are few
    order = sorted(range(nz), key=lambda i: (-num_degrees[i], -den_degrees[i]))

    sampler.stage = "prime 1, denominators, candidates"
    with sampler.glue():
        candidates = candidate_factors(sampler.family)

    def first_prime(rng):
        with sampler.glue():
            return factor_guess.candidate_rational(
                _black_box(sampler, primes[0], "prime 1, ", len(degrees)), shapes, num_degrees,
                den_degrees, primes[0], rng, candidates, order, note=sampler.say)[0]

    found = _lucky(sampler, first_prime)
    terms = [None if f is None else Terms(tuple(sorted(f.num)), tuple(sorted(f.den)))
             for f in found]
    first = {k: t.vector(f) for k, (t, f) in enumerate(zip(terms, found)) if t is not None}

    def further(prime, rationals):
        dens = _guessed_denominators(terms, rationals, prime)
        stage = "prime %d, " % len(primes)
        with sampler.glue():
            got = _lucky(sampler, lambda rng: sparse.known_rational(
                _black_box(sampler, prime, stage, len(degrees)), shapes, found, prime, rng,
                dens)[0])
        return {k: t.vector(g) for k, (t, g) in enumerate(zip(terms, got)) if t is not None}

    return terms, first, further


def _black_box(sampler, prime, stage, count):
    def evaluate(points, what):
        sampler.stage = stage + what
        check_sparse_memory(len(points), count, "stage %r" % sampler.stage)
        return sampler.reduce_z(prime, points)

    return evaluate


def _lucky(sampler, compute):
    """compute(rng), drawn again with new random numbers when unlucky."""
    for attempt in range(UNLUCKY_TRIES):
        try:
            return compute(sampler.rng)
        except sparse.Unlucky as exc:
            reason = exc
    raise ReconstructionError("unlucky %d times in a row (%s): the degrees or the points do "
                              "not behave as probed; run again with another seed"
                              % (UNLUCKY_TRIES, reason))


def _guessed_denominators(terms, rationals, prime):
    """Every denominator modulo `prime` from the rational numbers the
    earlier primes read, or None while any of them is not read yet."""
    out: list[Polynomial | None] = []
    for k, t in enumerate(terms):
        if t is None:
            out.append(None)
            continue
        known = rationals.get(k)
        if known is None or any(x.denominator % prime == 0 for x in known):
            return None
        den = known[len(t.num):]
        out.append({e: modulo(x, prime) for e, x in zip(t.den, den)})
    return out
