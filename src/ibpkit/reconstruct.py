"""Reduction coefficients as exact rational functions of d and the invariants.

    python3 -m ibpkit reconstruct FAMILY --targets "I(..);I(..)" --out FILE.json
                                  [--r R] [--s S] [--symmetries] [--seed SEED]
                                  [--scheduler ADDRESS|serial] [--workers W]
                                  [--checks N] [--quiet]

The coefficient of master m in the reduction of target t is a rational
function of d and the family's invariants.  It is found from numerical
reductions (ibpkit.scan.reduce_at) modulo random 63-bit primes:

1. Every invariant is a mass squared, and I(a) has mass dimension
   L*d/2 - sum(a), so the coefficient is homogeneous of degree
   sum(a_m) - sum(a_t) in the invariants.  The first invariant x0 is set to 1
   and restored at the end: the functions have one variable fewer.
2. Degrees.  Along a random line through the remaining variables and along
   each variable alone (the others at random values), Thiele's continued
   fraction of every coefficient is built point by point until it predicts
   two more points: its reduced numerator and denominator give the total and
   the partial degrees.
3. At each prime, the coefficient is the ansatz N/D whose monomials have
   exactly those degree bounds; N(z) - c(z) D(z) = 0 at enough random points
   is a linear system (nmod_mat) with a one-dimensional solution space, made
   unique by setting one fixed coefficient of D to 1.
4. The coefficients of N and D are combined over the primes by Chinese
   remaindering and read as rational numbers by Wang's rational
   reconstruction; the primes stop when one more prime changes nothing.
5. Checked, not trusted: every formula is evaluated at fresh random points
   modulo a fresh prime and compared with a direct reduction there; any
   difference raises ReconstructionError.

All coefficients share the points: one reduction per point gives them all.
The points are reduced in batches, one task per batch, on a Dask cluster
(a LocalCluster of W worker processes by default, or the scheduler at
ADDRESS) or one after the other in this process (--scheduler serial).

Output (--out): a JSON object with "masters" (labels), "variables" (names),
"reductions" ({target: {master: expression}}, expressions that sympy.sympify
reads), and the run's settings, primes, number of points and times.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import random
import sys
import time
from dataclasses import dataclass, field
from fractions import Fraction
from itertools import product

from . import laporta, scan

#: primes are drawn from [2**62, 2**63): residues fill a machine word
PRIME_BITS = 63
#: extra points beyond the unknowns of the largest ansatz (their equations check the ansatz)
EXTRA_POINTS = 2
#: a continued fraction is complete once it predicts this many new points in a row
AGREEMENTS = 2
#: more primes than this means the rational numbers do not settle
MAX_PRIMES = 30
#: more points than this along one probe means the degrees do not settle
MAX_PROBE_POINTS = 400


class ReconstructionError(RuntimeError):
    """The formulas could not be found, or they disagree with a direct reduction."""


# ---------------------------------------------------------------------------
# rational numbers from residues


def crt(residue1, modulus1, residue2, modulus2):
    """The residue modulo modulus1 * modulus2 (coprime) congruent to both."""
    inverse = pow(modulus1, -1, modulus2)
    k = (residue2 - residue1) * inverse % modulus2
    return (residue1 + modulus1 * k) % (modulus1 * modulus2)


def rational_reconstruct(residue, modulus):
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


def random_prime(rng, avoid=()):
    """A random prime in [2**62, 2**63) that is not in `avoid`."""
    from ._primes import is_prime

    while True:
        candidate = rng.randrange(2 ** (PRIME_BITS - 1), 2 ** PRIME_BITS) | 1
        if candidate not in avoid and is_prime(candidate):
            return candidate


# ---------------------------------------------------------------------------
# univariate: Thiele's continued fraction


class Thiele:
    """f(x) = a0 + (x - x0) / (a1 + (x - x1) / (a2 + ...)) modulo `prime`,
    grown one point at a time until it predicts AGREEMENTS new points in a row."""

    def __init__(self, prime):
        self.prime = prime
        self.nodes, self.coefficients = [], []
        self.agreed = 0

    @property
    def done(self):
        return self.agreed >= AGREEMENTS

    def value(self, x):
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

    def add(self, x, y):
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

    def degrees(self):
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


# ---------------------------------------------------------------------------
# the ansatz


@dataclass(frozen=True)
class Degrees:
    """Degree bounds of one coefficient in the reduced variables: the
    numerator's and the denominator's partial degrees and total degrees.
    num_total is -1 for a coefficient that is zero."""

    num_partial: tuple
    num_total: int
    den_partial: tuple
    den_total: int

    @property
    def zero(self):
        return self.num_total < 0


def monomials(partial, total):
    """Exponent tuples e with e_i <= partial[i] and sum(e) <= total, by
    total degree, then lexicographically."""
    if total < 0:
        return []
    out = [e for e in product(*(range(b + 1) for b in partial)) if sum(e) <= total]
    return sorted(out, key=lambda e: (sum(e), e))


class Ansatz:
    """N/D with the monomials of `degrees`; unknowns are N's coefficients,
    then D's."""

    def __init__(self, degrees):
        self.degrees = degrees
        self.num = monomials(degrees.num_partial, degrees.num_total)
        self.den = monomials(degrees.den_partial, degrees.den_total)

    @property
    def unknowns(self):
        return len(self.num) + len(self.den)

    def solve(self, points, values, prime, powers):
        """The solution space of N(z) - c D(z) = 0 at the points: a list of
        basis vectors (lists of residues).  powers[k][i][e] is z_i^e at point k."""
        from flint import nmod_mat

        p = prime
        rows = []
        for k, c in enumerate(values):
            pw = powers[k]
            row = [_monomial(pw, e) for e in self.num]
            minus_c = -c % p
            row += [minus_c * _monomial(pw, e) % p for e in self.den]
            rows.append(row)
        basis, nullity = nmod_mat(rows, p).nullspace()
        return [[int(basis[i, j]) for i in range(self.unknowns)] for j in range(nullity)]


def _monomial(powers, exponents):
    v = 1
    for pw, e in zip(powers, exponents):
        if e:
            v = v * pw[e]
    return v


def _powers(point, top, prime):
    """[[z_i^0, ..., z_i^top] for each variable]."""
    out = []
    for z in point:
        row = [1]
        for _ in range(top):
            row.append(row[-1] * z % prime)
        out.append(row)
    return out


# ---------------------------------------------------------------------------
# points on the workers


def solve_points(run, points, learned=None):
    """Reduce `run` at each point ({"d": .., invariant: ..} modulo
    run.prime); return (masters, [[coefficient per (target, master)] per
    point], seconds spent in reduce_at, points solved in full because the
    learned equations did not behave as learned there).  This is the task a
    worker runs on one batch of points."""
    masters, rows, seconds, fallbacks = None, [], 0.0, 0
    for values in points:
        start = time.perf_counter()
        result = scan.reduce_at(run, values, learned)
        seconds += time.perf_counter() - start
        fallbacks += "fallback" in result
        if masters is None:
            masters = result["masters"]
        elif result["masters"] != masters:
            raise ReconstructionError("the masters differ between the points %s and %s"
                                      % (points[0], values))
        rows.append((list(result["reductions"]), [c for v in result["reductions"].values() for c in v]))
    return masters, rows, seconds, fallbacks


class Sampler:
    """Reduces lists of points modulo a prime, in batches on a Dask client or
    in this process; draws the random points, keeps the masters, counts the
    points, the time the reductions took and the client's own time (glue),
    and shows progress.

    Points are given in the reduced variables z = (d, x1/x0, x2/x0, ...):
    the first invariant x0 is 1 at every point (see the module's notes)."""

    def __init__(self, run, client, progress, stream, rng):
        self.run = run
        self.family = laporta.get_family(run.family)
        self.names = ["d"] + list(self.family.invariants)
        self.nz = max(len(self.names) - 1, 1)
        self.rng = rng
        self.glue_seconds = 0.0
        self.client = client
        self.learned = None
        self.progress = progress
        self.stream = sys.stderr if stream is None else stream
        self.tty = progress and hasattr(self.stream, "isatty") and self.stream.isatty()
        self.masters = self.targets = None
        self.points = 0
        self.solve_seconds = 0.0
        self.fallbacks = 0
        self.start = time.monotonic()
        self.shown = None
        self.stage = ""
        self.workers = 1
        if client is not None:
            self.workers = max(1, len(client.scheduler_info().get("workers", {})))

    def use_learned(self, learned):
        """Pass `learned` (from scan.learn_run) to every later reduction but
        the direct ones."""
        if self.client is not None and learned is not None:
            # one copy on every worker, not one per task
            learned = self.client.scatter(learned, broadcast=True)
        self.learned = learned

    def values(self, z):
        """The point of reduce_at for reduced variables z (x0 = 1)."""
        v = {"d": z[0]}
        if len(self.names) > 1:
            v[self.names[1]] = 1
            v.update(zip(self.names[2:], z[1:]))
        return v

    def random_z(self, prime):
        return tuple(self.rng.randrange(2, prime) for _ in range(self.nz))

    @contextlib.contextmanager
    def glue(self):
        """Counts the time of the block as the client's own work."""
        start = time.perf_counter()
        try:
            yield
        finally:
            self.glue_seconds += time.perf_counter() - start

    def reduce_z(self, prime, zs):
        return self.reduce(prime, [self.values(z) for z in zs])

    def batches(self, points):
        """Batches of about a third of a worker's share: tasks stay few
        enough that their overhead is small, and the last ones end together."""
        size = max(1, math.ceil(len(points) / (3 * self.workers)))
        return [points[k:k + size] for k in range(0, len(points), size)]

    def reduce(self, prime, points, direct=False):
        """[[coefficients] per point] of the run modulo `prime` at `points`;
        with `direct`, without the learned pruning."""
        run = scan.make_run(self.run.family, self.run.r, self.run.s, self.run.symmetries,
                            self.run.targets, prime)
        learned = None if direct else self.learned
        batches = self.batches(points)
        out = [None] * len(batches)
        done = 0
        self.show(done, len(points), force=True)
        if self.client is None:
            results = ((k, solve_points(run, batch, learned)) for k, batch in enumerate(batches))
        else:
            from distributed import as_completed

            futures = [self.client.submit(solve_points, run, batch, learned, pure=False)
                       for batch in batches]
            index = {f.key: k for k, f in enumerate(futures)}
            results = ((index[f.key], f.result()) for f in as_completed(futures))
        for k, (masters, rows, seconds, fallbacks) in results:
            self.fallbacks += fallbacks
            self.take(masters, rows, points[0])
            out[k] = [row for _, row in rows]
            self.solve_seconds += seconds
            done += len(rows)
            self.points += len(rows)
            self.show(done, len(points), force=done == len(points))
        return [row for batch in out for row in batch]

    def take(self, masters, rows, where):
        if self.masters is None:
            self.masters, self.targets = masters, rows[0][0]
        if masters != self.masters:
            raise ReconstructionError("the masters differ between points: %s, then %s (near %s)"
                                      % (self.masters, masters, where))

    def show(self, done, total, force=False):
        if not self.progress or (done == 0 and not self.tty):
            return
        now = time.monotonic()
        if not force and self.shown is not None and now - self.shown < (0.1 if self.tty else 5.0):
            return
        self.shown = now
        elapsed = now - self.start
        rate = 60.0 * self.points / elapsed if elapsed > 0 else 0.0
        scan.write_progress(self.stream, self.tty, "%s: points %d/%d %s %d in all, %.1f/min" % (
            self.stage, done, total, scan.progress_bar(done, total), self.points, rate))

    def close(self):
        if self.tty:
            self.stream.write("\n")
            self.stream.flush()


# ---------------------------------------------------------------------------
# the result


@dataclass
class Reconstruction:
    """The reductions of a run as formulas.

    reductions: {target label: {master label: sympy expression}}, the
    coefficient of each master in the target's reduction, a rational function
    of `variables` (d, then the family's invariants)."""

    family: str
    r: int
    s: int
    symmetries: bool
    masters: list
    variables: list
    reductions: dict
    primes: list
    points: int
    check_points: int
    seconds: float = 0.0
    solve_seconds: float = 0.0
    glue_seconds: float = 0.0
    degrees: dict = field(default_factory=dict)
    fallbacks: int = 0   # points solved in full: the learned equations did not behave as learned

    def to_json(self):
        return {
            "family": self.family, "r": self.r, "s": self.s, "symmetries": self.symmetries,
            "masters": list(self.masters), "variables": list(self.variables),
            "reductions": {t: {m: str(e) for m, e in row.items()} for t, row in self.reductions.items()},
            "primes": list(self.primes), "points": self.points, "check_points": self.check_points,
            "seconds": round(self.seconds, 3), "solve_seconds": round(self.solve_seconds, 3),
            "glue_seconds": round(self.glue_seconds, 3), "fallbacks": self.fallbacks,
        }


def weight(label):
    """sum(a) of the integral "I(a1,...,an)"."""
    return sum(int(x) for x in label[2:-1].split(","))


def symbols_of(family):
    """{name: sympy Symbol} for d and the family's invariants."""
    import sympy

    return {name: sympy.Symbol(name) for name in ["d"] + list(family.invariants)}


def _formula(family, degree, ansatz, coefficients):
    """The coefficient as a sympy expression of d and the invariants, from
    N/D in the reduced variables (d, x1/x0, x2/x0, ...) and the homogeneity
    degree in the invariants."""
    import sympy

    table = symbols_of(family)
    names = ["d"] + list(family.invariants)
    if coefficients is None:
        return sympy.Integer(0)
    if not family.invariants:
        zs = [table["d"]]
        scale = sympy.Integer(1)
    else:
        x0 = table[names[1]]
        zs = [table["d"]] + [table[n] / x0 for n in names[2:]]
        scale = x0 ** degree
    num_coeffs, den_coeffs = coefficients[:len(ansatz.num)], coefficients[len(ansatz.num):]

    def poly(monos, coeffs):
        return sympy.Add(*[sympy.Rational(c.numerator, c.denominator)
                           * sympy.Mul(*[z ** e for z, e in zip(zs, mono)])
                           for mono, c in zip(monos, coeffs) if c])

    return sympy.factor(sympy.cancel(scale * poly(ansatz.num, num_coeffs)
                                     / poly(ansatz.den, den_coeffs)))


# ---------------------------------------------------------------------------
# the driver


def reconstruct(family, targets, r=1, s=2, symmetries=False, client=None, progress=True,
                seed=None, checks=2, stream=None, full=False, learned=None):
    """The reductions of `targets` (as scan.make_run reads them) in the
    family's system with seeds (r, s) as exact rational functions of d and
    the family's invariants; a Reconstruction.

    client:   a dask.distributed Client whose workers reduce the points, or
              None to reduce them in this process.
    seed:     seed of the random points and primes (default: fresh ones).
    checks:   number of fresh points at a fresh prime where every formula is
              compared with a direct reduction (at least 1).
    progress: show a progress line on `stream` (default stderr).
    full:     solve every point's whole system, instead of the equations the
              targets need (learned once, at a random point).
    learned:  what scan.learn_run learned for this run (for example read
              with ibpkit.learn.Learned.load), instead of learning it here.

    Raises ValueError/TypeError for bad settings and ReconstructionError when
    the formulas cannot be found or disagree with the check."""
    if isinstance(checks, bool) or not isinstance(checks, int):
        raise TypeError("checks must be an int")
    if checks < 1:
        raise ValueError("checks must be at least 1: every formula is checked")
    if isinstance(targets, str) and targets.strip() in scan.TARGET_SETS:
        raise ValueError("give the target integrals explicitly, not the set %r" % targets.strip())
    run = scan.make_run(family, r, s, symmetries, targets)
    rng = random.Random(seed if seed is not None else int.from_bytes(os.urandom(8), "big"))
    start = time.perf_counter()
    primes = [random_prime(rng)]
    # learned once, at a random point of the first prime, for every point and prime
    first_run = scan.make_run(run.family, run.r, run.s, run.symmetries, run.targets, primes[0])
    sampler = Sampler(run, client, progress, stream, rng)
    if learned is not None and not full:
        learned.check(run)
    elif not full:
        learned = scan.learn_run(first_run, sampler.values(sampler.random_z(primes[0])))
    sampler.use_learned(None if full else learned)
    try:
        degrees, probe_points = _probe(sampler, primes[0])
        ansatze, first = _first_prime(sampler, primes[0], degrees, probe_points)
        rationals = _more_primes(sampler, primes, ansatze, first)

        with sampler.glue():
            masters, targets_ = sampler.masters, sampler.targets
            reductions = {}
            for t, target in enumerate(targets_):
                reductions[target] = {}
                for m, master in enumerate(masters):
                    k = t * len(masters) + m
                    reductions[target][master] = _formula(
                        sampler.family, weight(master) - weight(target), ansatze[k], rationals[k])
        result = Reconstruction(run.family, run.r, run.s, run.symmetries, masters, sampler.names,
                                reductions, primes, sampler.points, checks,
                                degrees={(targets_[k // len(masters)], masters[k % len(masters)]): d
                                         for k, d in enumerate(degrees)})
        check(result, sampler, checks)
    finally:
        sampler.close()
    result.seconds = time.perf_counter() - start
    result.solve_seconds = sampler.solve_seconds
    result.glue_seconds = sampler.glue_seconds
    result.fallbacks = sampler.fallbacks
    return result


def _probe(sampler, prime):
    """The Degrees of every coefficient, from Thiele's continued fractions
    along a random line (total degrees) and along each variable (partial
    degrees); also the probes' points and values, for the first prime's
    ansatz."""
    nz, rng = sampler.nz, sampler.rng
    # a probe is (base, direction): z = base + tau * direction
    probes = []
    if nz == 1:
        probes.append(((0,), (1,)))
    else:
        probes.append((tuple(rng.randrange(prime) for _ in range(nz)),
                       tuple(rng.randrange(1, prime) for _ in range(nz))))
        for i in range(nz):
            base = [rng.randrange(2, prime) for _ in range(nz)]
            base[i] = 0
            probes.append((tuple(base), tuple(int(j == i) for j in range(nz))))
    fractions = [None] * len(probes)
    taken = [0] * len(probes)
    points, values = [], []
    sampler.stage = "prime 1, degrees"
    while True:
        todo = [k for k in range(len(probes))
                if fractions[k] is None or not all(f.done for f in fractions[k])]
        if not todo:
            break
        batch, owner = [], []
        for k in todo:
            if taken[k] > MAX_PROBE_POINTS:
                raise ReconstructionError("the degrees do not settle after %d points along a "
                                          "line: the coefficients are of too high a degree"
                                          % taken[k])
            n = max(6, taken[k] // 2)
            base, direction = probes[k]
            for _ in range(n):
                tau = rng.randrange(2, prime)
                z = tuple((b + tau * c) % prime for b, c in zip(base, direction))
                batch.append(z)
                owner.append((k, tau))
            taken[k] += n
        rows = sampler.reduce_z(prime, batch)
        with sampler.glue():
            for z, (k, tau), row in zip(batch, owner, rows):
                if fractions[k] is None:
                    fractions[k] = [Thiele(prime) for _ in row]
                for f, c in zip(fractions[k], row):
                    if not f.done:
                        f.add(tau, c)
                points.append(z)
                values.append(row)
    with sampler.glue():
        count = len(fractions[0])
        degrees = []
        for c in range(count):
            line = fractions[0][c].degrees()
            if line[0] < 0:
                degrees.append(Degrees((0,) * nz, -1, (0,) * nz, 0))
                continue
            if nz == 1:
                degrees.append(Degrees((line[0],), line[0], (line[1],), line[1]))
                continue
            axes = [fractions[1 + i][c].degrees() for i in range(nz)]
            num_partial = tuple(max(a[0], 0) for a in axes)
            den_partial = tuple(a[1] for a in axes)
            degrees.append(Degrees(num_partial, max(line[0], max(num_partial)),
                                   den_partial, max(line[1], max(den_partial))))
    return degrees, (points, values)


def _solve_prime(sampler, prime, ansatze, points, values, anchors=None):
    """Solve every ansatz modulo `prime` from the points, adding random
    points while a solution space has more than one dimension.  Returns
    {coefficient: solution vector scaled to anchor 1} and the anchors
    (position in D of the coefficient set to 1, chosen at the first prime)."""
    need = max((a.unknowns for a in ansatze if a is not None), default=0) + EXTRA_POINTS
    first = anchors is None
    anchors = {} if first else anchors
    for _attempt in range(8):
        if len(points) < need:
            more = [sampler.random_z(prime) for _ in range(need - len(points))]
            values = values + sampler.reduce_z(prime, more)
            points = points + more
        with sampler.glue():
            top = max((max(a.degrees.num_total, a.degrees.den_total) for a in ansatze
                       if a is not None), default=0)
            powers = [_powers(z, top, prime) for z in points]
            solutions, wide = {}, 0
            for k, a in enumerate(ansatze):
                if a is None:
                    continue
                basis = a.solve(points, [row[k] for row in values], prime, powers)
                if not basis:
                    raise ReconstructionError(
                        "coefficient %d has no solution with the probed degrees modulo %d"
                        % (k, prime))
                if len(basis) > 1:
                    wide = max(wide, len(basis) - 1)   # each random point removes one
                    continue
                vector = basis[0]
                if first:
                    anchor = next((j for j, v in enumerate(vector[len(a.num):]) if v), None)
                    if anchor is None:
                        raise ReconstructionError("coefficient %d has a zero denominator" % k)
                    anchors[k] = anchor
                scale = vector[len(a.num) + anchors[k]]
                if scale == 0:
                    raise ReconstructionError("the prime %d divides the denominator coefficient "
                                              "that normalises coefficient %d" % (prime, k))
                inverse = pow(scale, -1, prime)
                solutions[k] = [v * inverse % prime for v in vector]
        if not wide:
            return solutions, anchors
        need = len(points) + wide
    raise ReconstructionError("the ansatz keeps more than one solution modulo %d" % prime)


def _first_prime(sampler, prime, degrees, probe_points):
    """The ansatz of every coefficient (None for a zero one) and its solution
    modulo the first prime, with the anchors that normalise it."""
    sampler.stage = "prime 1, ansatz"
    ansatze = [None if d.zero else Ansatz(d) for d in degrees]
    points, values = probe_points
    solutions, anchors = _solve_prime(sampler, prime, ansatze, points, values)
    return ansatze, (solutions, anchors)


def _more_primes(sampler, primes, ansatze, first):
    """Chinese remaindering and rational reconstruction over further primes
    until one prime changes nothing; the rational coefficient vectors (None
    for a zero coefficient)."""
    solutions, anchors = first
    combined = {k: (list(v), primes[0]) for k, v in solutions.items()}

    def read(state):
        vector, modulus = state
        out = [rational_reconstruct(v, modulus) for v in vector]
        return None if any(x is None for x in out) else out

    with sampler.glue():
        rationals = {k: read(state) for k, state in combined.items()}
    while True:
        if len(primes) >= MAX_PRIMES:
            raise ReconstructionError("the rational numbers do not settle within %d primes"
                                      % MAX_PRIMES)
        prime = random_prime(sampler.rng, primes)
        primes.append(prime)
        sampler.stage = "prime %d" % len(primes)
        new, _ = _solve_prime(sampler, prime, ansatze, [], [], anchors)
        with sampler.glue():
            settled = True
            for k, vector in new.items():
                known = rationals[k]
                if known is None or any(
                        (x.numerator * pow(x.denominator, -1, prime) - v) % prime
                        for x, v in zip(known, vector) if x.denominator % prime):
                    settled = False
                state = combined[k]
                combined[k] = ([crt(a, state[1], b, prime) for a, b in zip(state[0], vector)],
                               state[1] * prime)
            if settled:
                return [rationals.get(k) for k in range(len(ansatze))]
            rationals = {k: read(state) for k, state in combined.items()}


# ---------------------------------------------------------------------------
# the check


def compile_formula(text, family):
    """(numerator terms, denominator terms) of a formula (a string or sympy
    expression of d and the family's invariants) for evaluation modulo
    primes with evaluate_formula."""
    import sympy

    table = symbols_of(family)
    expr = sympy.sympify(str(text), locals=table)
    unknown = expr.free_symbols - set(table.values())
    if unknown:
        raise ValueError("formula %s uses %s, not only %s" % (text, sorted(map(str, unknown)),
                                                              list(table)))
    return laporta._compile_rational(expr, list(table.values()))


def evaluate_formula(compiled, values, prime):
    """The compiled formula at values ([d, invariants...]) modulo `prime`."""
    num, den = compiled
    dv = laporta._eval_terms(den, values, prime)
    if dv == 0:
        raise ReconstructionError("the check point is a pole of a formula; use another seed")
    return laporta._eval_terms(num, values, prime) * pow(dv, -1, prime) % prime


def check(result, sampler, points):
    """Compare every formula of `result` with a direct reduction (no
    learned pruning) at `points` random points modulo a fresh prime, every
    variable random; ReconstructionError naming the first differences if
    any differ."""
    family = laporta.get_family(result.family)
    rng = sampler.rng
    prime = random_prime(rng, result.primes)
    sampler.stage = "check"
    zs = [[rng.randrange(2, prime) for _ in result.variables] for _ in range(points)]
    rows = sampler.reduce(prime, [dict(zip(result.variables, z)) for z in zs], direct=True)
    wrong = []
    with sampler.glue():
        if sampler.masters != list(result.masters):
            raise ReconstructionError("the check's masters %s are not the formulas' %s"
                                      % (sampler.masters, result.masters))
        compiled = {(t, m): compile_formula(e, family)
                    for t, row in result.reductions.items() for m, e in row.items()}
        for z, row in zip(zs, rows):
            for k, (t, m) in enumerate((t, m) for t in sampler.targets for m in sampler.masters):
                got = evaluate_formula(compiled[(t, m)], z, prime)
                if got != row[k]:
                    wrong.append("%s -> %s at %s" % (t, m, dict(zip(result.variables, z))))
    if wrong:
        raise ReconstructionError("%d formula value(s) differ from a direct reduction modulo %d: %s%s"
                                  % (len(wrong), prime, "; ".join(wrong[:3]),
                                     " ..." if len(wrong) > 3 else ""))


# ---------------------------------------------------------------------------
# command line


def add_arguments(parser):
    """The options of `python3 -m ibpkit reconstruct`."""
    laporta.add_system_arguments(parser)
    parser.add_argument("--targets", required=True,
                        help='the integrals to reduce, e.g. "I(2,1,1,0);I(1,1,1,0)"')
    scan.add_scheduler_arguments(parser)
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of the random points and primes (default: fresh)")
    parser.add_argument("--checks", type=int, default=2,
                        help="fresh points where every formula is checked (default 2)")
    parser.add_argument("--out", metavar="FILE.json", required=True, help="the formulas")
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    scan.add_learning_arguments(parser)


def main(args):
    if args.workers < 1:
        sys.exit("error: --workers must be at least 1")
    if args.checks < 1:
        sys.exit("error: --checks must be at least 1")
    kwargs = dict(targets=args.targets, r=args.r, s=args.s, symmetries=args.symmetries,
                  progress=not args.quiet, seed=args.seed, checks=args.checks)
    try:
        scan.make_run(args.family, args.r, args.s, args.symmetries, args.targets)
    except (TypeError, ValueError) as exc:
        sys.exit("error: %s" % exc)
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        sys.exit("error: cannot write %s: no folder %s" % (args.out, folder))
    if args.learned and not args.full:
        try:
            run = scan.make_run(args.family, args.r, args.s, args.symmetries, args.targets)
            kwargs["learned"] = scan.prepare_learned(run, 1, args.learned, stream=sys.stderr)
        except (OSError, ValueError) as exc:
            sys.exit("error: %s" % exc)
    kwargs["full"] = args.full
    try:
        with scan.dask_client(args.scheduler, args.workers) as client:
            result = reconstruct(args.family, client=client, **kwargs)
    except (TypeError, ValueError, ReconstructionError) as exc:
        sys.exit("error: %s" % exc)
    except KeyboardInterrupt:
        print("\ninterrupted: no formulas written", file=sys.stderr)
        return 130
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result.to_json(), f, indent=1)
        f.write("\n")
    print("%s: %d target(s) onto %d master(s) in %s; %d points, %d primes, checked at %d more; "
          "%.1f s (%.1f s reducing points, %.1f s reconstructing)%s"
          % (args.out, len(result.reductions), len(result.masters), ", ".join(result.variables),
             result.points, len(result.primes), result.check_points,
             result.seconds, result.solve_seconds, result.glue_seconds,
             "; %d unlucky point(s) solved in full" % result.fallbacks if result.fallbacks else ""))
    for target, row in result.reductions.items():
        terms = ["(%s)*%s" % (e, m) for m, e in row.items() if str(e) != "0"]
        print("%s = %s" % (target, " + ".join(terms) if terms else "0"))
    return 0
