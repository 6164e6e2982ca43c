"""Reconstruction: a run's reduction coefficients as exact rational functions of d and the invariants.

The method, its steps and its output are told in docs/formulas.md.
"""

from __future__ import annotations

import random
import time
from dataclasses import dataclass, field, replace
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Callable, Sequence, TextIO, TypeVar, Union

from .. import expressions as expression_items
from .. import point_store, reduction
from ..expressions import Expression
from ..families import label
from ..errors import CheckFailed, ReconstructionError
from ..families import Family
from ..points import Scaling, point_names, scaling
from ..primes import DEFAULT_PRIME
from ..runs import TARGET_SETS, Run
from ..sampler import Sampler
from . import formulas, methods
from .ansatz import Degrees
from .blackbox import BlackBox, DirectBox, Ledger, Point, PrimeBox, Row
from .methods.base import Rationals, Residues
from .rationals import crt, modulo, random_prime, rational_reconstruct
from .thiele import Thiele

if TYPE_CHECKING:
    from ..cluster import Workers
    from ..learn import Learned

#: the targets as reconstruct takes them: a text of integrals, or exponent tuples
Targets = Union[str, Sequence[Sequence[int]]]
T = TypeVar("T")

__all__ = ["reconstruct", "Reconstruction", "ReconstructionError", "CheckFailed", "check",
           "settle_primes"]

#: more primes than this means the rational numbers do not settle
MAX_PRIMES = 30

#: more points than this along one probe means the degrees do not settle
MAX_PROBE_POINTS = 400


@dataclass
class Reconstruction:
    """The reductions of a run as formulas.

    reductions: {target label: {master label: sympy expression}}, the
    coefficient of each master in the target's reduction, a rational function
    of `variables` (d, then the family's invariants); a reconstruction's
    rows are formulas.Formulas, which make each expression when it is read.  texts: the same
    formulas as written out (what to_json writes and the check evaluates),
    made once; empty for a Reconstruction built without them, whose formulas
    are then printed by SymPy."""

    family_reference: str   # the run's name for its family (Family.reference)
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
    method: str = "dense"
    resumed: int = 0     # points read from the points file instead of reduced
    stages: dict = field(default_factory=dict)   # {stage: {"points", "solve_seconds", ...}}
    texts: dict = field(default_factory=dict, repr=False)
    expressions: dict = field(default_factory=dict)   # {name: text} of a run of expressions
    basis: dict = field(default_factory=dict)   # {member: text} when the masters are a chosen basis

    def text(self, target: str, master: str) -> str:
        """The formula of `master` in `target`'s reduction as written."""
        written = self.texts.get(target, {}).get(master)
        return formulas.formula_text(self.reductions[target][master]) if written is None else written

    def to_json(self) -> dict[str, Any]:
        return {
            "family": self.family_reference, "r": self.r, "s": self.s, "symmetries": self.symmetries,
            "masters": list(self.masters), "variables": list(self.variables),
            "reductions": {t: {m: self.text(t, m) for m in row}
                           for t, row in self.reductions.items()},
            "primes": list(self.primes), "points": self.points, "check_points": self.check_points,
            "seconds": round(self.seconds, 3), "solve_seconds": round(self.solve_seconds, 3),
            "glue_seconds": round(self.glue_seconds, 3), "fallbacks": self.fallbacks,
            "method": self.method, "resumed": self.resumed,
            "stages": {k: {n: round(v, 3) for n, v in s.items()} for k, s in self.stages.items()},
        } | ({"expressions": dict(self.expressions)} if self.expressions else {}) \
          | ({"basis": dict(self.basis)} if self.basis else {})


def reconstruct(run: Run, client: Workers | None = None, progress: bool = True,
                seed: int | None = None, checks: int = 2, stream: TextIO | None = None,
                full: bool = False, learned: Learned | None = None, method: str = "auto",
                points_file: str | None = None) -> Reconstruction:
    """The reductions of `run`'s targets in its family's system with its
    seeds (r, s) and symmetries as exact rational functions of d and the
    family's invariants; a Reconstruction.  The run is what runs.make_run
    gives (its targets listed explicitly; its prime plays no part, the
    reconstruction draws its own).

    client:   a dask.distributed Client whose workers reduce the points, or
              None to reduce them in this process.
    seed:     seed of the random points and primes (default: fresh ones).
    checks:   number of fresh points at a fresh prime where every formula is
              compared with a direct reduction (at least 1).
    progress: show a progress line on `stream` (default stderr).
    full:     solve every point's whole system, instead of the equations the
              targets need (learned once, at a random point).
    learned:  what reduction.learn_run learned for this run (for example read
              with ibpkit.learn.Learned.load), instead of learning it here.
    method:   a name of methods.METHODS ("dense", "sparse") or "auto", which
              takes the one whose prime costs the fewest points (see
              methods.choose).
    points_file: keep every reduced point in this file as it arrives
              (ibpkit.point_store); a run with the same settings reads the
              points from it instead of reducing them again, and takes the
              random seed from it when `seed` is None.

    Raises ValueError/TypeError for bad settings and ReconstructionError when
    the formulas cannot be found or disagree with the check."""
    if not isinstance(run, Run):
        raise TypeError("reconstruct takes a Run (runs.make_run), not %s" % type(run).__name__)
    _check_settings(run.targets, checks, method)
    split = _split_expressions(run)
    if split is not None:
        inner, factors = split
        result = reconstruct(inner, client, progress, seed, checks, stream, full, learned, method,
                             points_file)
        return _joined(run, result, factors)
    run = run.at_prime(DEFAULT_PRIME)
    scale = scaling(run.family)     # ValueError for invariants that cannot be scaled away
    seed = point_store.run_seed(points_file, seed)
    # a run's settings, its seed included, name its points file
    store = None if points_file is None else point_store.PointStore(
        points_file, dict(run.to_json(), seed=seed, checks=checks, full=full, method=method))
    rng = random.Random(seed)
    start = time.perf_counter()
    primes = [random_prime(rng)]
    sampler = Sampler(run, client, store)
    ledger = Ledger(progress, stream)
    for message in store.damaged if store is not None else ():
        ledger.say(message)   # their points are reduced again
    try:
        if not full:
            if learned is None:
                # learned once, at a random point of the first prime, for every point and prime
                box = PrimeBox(sampler, ledger, scale, primes[0], "")
                z = tuple(rng.randrange(2, primes[0]) for _ in range(box.nvars))
                learned = reduction.learn_run(run.at_prime(primes[0]), box.values(z))
            else:
                learned.check(run)
            sampler.use_learned(learned)
        result = _formulas(sampler, ledger, run, scale, primes, checks, method, learned, rng)
        ledger.finish()
    finally:
        ledger.close()
        if store is not None:
            store.close()
    _note_costs(result, sampler, ledger, start)
    return result


def _split_expressions(run: Run) -> tuple[Run, dict[str, list[tuple[str, str]]]] | None:
    """For a run with expressions whose terms differ in mass dimension: the
    run of their parts instead (see expressions.parts), and {expression:
    [(factor, part name)]}; None for a run that needs no split."""
    if run.expressions is None:
        return None
    split = False
    flat: list[Expression] = []
    factors: dict[str, list[tuple[str, str]]] = {}
    for e in run.expressions:
        if expression_items.weight(e, run.family) is not None:
            flat.append(e)
            factors[e.name] = [("1", e.name)]
            continue
        split = True
        pieces = expression_items.parts(e, run.family)
        flat.extend(part for _, part in pieces)
        factors[e.name] = [(factor, part.name) for factor, part in pieces]
    if not split:
        return None
    return replace(run, expressions=tuple(flat)), factors


def _joined(run: Run, result: Reconstruction,
            factors: dict[str, list[tuple[str, str]]]) -> Reconstruction:
    """The Reconstruction of `run`'s expressions from that of their parts:
    each formula the sum of its parts' times their factors, made exactly."""
    import sympy

    table = formulas.symbols_of(run.family)
    reductions: dict[str, dict[str, Any]] = {}
    texts: dict[str, dict[str, str]] = {}
    for name, pieces in factors.items():
        reductions[name], texts[name] = {}, {}
        for master in result.masters:
            total = sympy.Add(*[sympy.sympify(factor, locals=table)
                                * sympy.sympify(result.text(part, master), locals=table)
                                for factor, part in pieces])
            reductions[name][master] = expr = sympy.factor(sympy.cancel(total))
            texts[name][master] = formulas.formula_text(expr)
    result.reductions, result.texts = reductions, texts
    result.degrees = {}
    result.expressions = {e.name: e.text for e in run.expressions or ()}
    return result


def _note_costs(result: Reconstruction, sampler: Sampler, ledger: Ledger, start: float) -> None:
    """Notes in `result` the time since `start` and what was spent."""
    result.seconds = time.perf_counter() - start
    result.solve_seconds = ledger.solve_seconds
    result.glue_seconds = ledger.glue_seconds
    result.fallbacks = sampler.fallbacks
    result.stages, result.resumed = ledger.stages, sampler.resumed


def _check_settings(targets: Targets, checks: int, method: str) -> None:
    """TypeError/ValueError for settings of reconstruct that cannot work."""
    if isinstance(checks, bool) or not isinstance(checks, int):
        raise TypeError("checks must be an int")
    if checks < 1:
        raise ValueError("checks must be at least 1: every formula is checked")
    methods.check_method(method)
    if isinstance(targets, str) and targets.strip() in TARGET_SETS:
        raise ValueError("give the target integrals explicitly, not the set %r" % targets.strip())


def _formulas(sampler: Sampler, ledger: Ledger, run: Run, scale: Scaling | None, primes: list[int],
              checks: int, method: str, learned: Learned | None,
              rng: random.Random) -> Reconstruction:
    """The Reconstruction of `run`, checked: the degrees probed at the first
    prime, then the formulas from as many primes as they need."""
    first_box = PrimeBox(sampler, ledger, scale, primes[0], "prime 1")
    nvars = first_box.nvars
    degrees, probe_points = probe(first_box, primes[0], rng)
    chosen = methods.choose(degrees, method, nvars)
    ledger.say(methods.describe_degrees(degrees, nvars, chosen.name))
    found = chosen(degrees, nvars, rng, ledger.say, run.family)
    first = found.first_prime(first_box, primes[0], probe_points)
    names = point_names(run.family)

    def further(prime: int, rationals: Rationals) -> Residues:
        box = PrimeBox(sampler, ledger, scale, prime, "prime %d" % len(primes))
        return found.further_prime(box, prime, rationals)

    def checked(rationals: list) -> Reconstruction:
        ledger.begin("formulas")
        masters, targets = list(sampler.masters or []), list(sampler.targets or [])
        reductions, texts = _reductions(run, masters, targets, found.shapes, rationals)
        result = Reconstruction(
            run.family.reference, run.r, run.s, run.symmetries, masters, names, reductions,
            list(primes), ledger.n_points, checks,
            degrees={(targets[k // len(masters)], masters[k % len(masters)]): d
                     for k, d in enumerate(degrees)}, method=chosen.name, texts=texts,
            expressions={e.name: e.text for e in run.expressions or ()})
        prime = random_prime(rng, result.primes)
        known = _known_point(run, result, targets, learned)
        check(result, DirectBox(sampler, ledger, names, prime), rng, checks, run.family, known,
              prime)
        return result

    return settle_primes(rng, primes, len(degrees), first, further, checked)


def target_weights(run: Run) -> dict[str, Fraction]:
    """{target name: its weight} (see ibpkit.expressions): the sum of an
    integral's indices, or an expression's weight; ValueError for an
    expression whose terms differ in mass dimension (reconstruct splits
    those into parts first)."""
    if run.expressions is None:
        assert not isinstance(run.targets, str)   # reconstruct refuses a named set
        return {label(a): Fraction(sum(a)) for a in run.targets}
    out = {}
    for e in run.expressions:
        w = expression_items.weight(e, run.family)
        if w is None:
            raise ValueError("expression %s: its terms differ in mass dimension" % e.name)
        out[e.name] = w
    return out


def _reductions(run: Run, masters: list[str], targets: list[str], shapes: list,
                rationals: list) -> tuple[dict[str, formulas.Formulas], dict[str, dict[str, str]]]:
    """({target: {master: formula}}, the same with the formulas' texts) from
    every coefficient's monomials (shapes) and its rational coefficients,
    coefficient k being target k // M, master k % M.  A coefficient's
    homogeneity degree is the master's weight less the target's."""
    family = run.family
    weights = target_weights(run)
    reductions: dict[str, formulas.Formulas] = {}
    texts: dict[str, dict[str, str]] = {}
    for t, target in enumerate(targets):
        made: dict[str, formulas.FormulaArguments] = {}
        texts[target] = {}
        for m, master in enumerate(masters):
            k = t * len(masters) + m
            degree = formulas.weight(master) - weights[target]
            made[master] = args = (family, int(degree) if degree.denominator == 1 else degree,
                                   shapes[k], rationals[k])
            texts[target][master] = formulas.written(*args)
        # the SymPy expressions are made when read: the texts need no SymPy
        reductions[target] = formulas.Formulas(made)
    return reductions, texts


def probe(box: BlackBox, prime: int,
          rng: random.Random) -> tuple[list[Degrees], tuple[list[Point], list[Row]]]:
    """The Degrees of every coefficient, from Thiele's continued fractions
    along a random line (total degrees) and along each variable (partial
    degrees); also the probes' points and rows, for the first prime's
    ansatz."""
    nvars: int = getattr(box, "nvars")
    probes = _probe_lines(nvars, rng, prime)
    fractions: list[list[Thiele] | None] = [None] * len(probes)
    taken = [0] * len(probes)
    points: list[Point] = []
    rows_seen: list[Row] = []
    while True:
        todo = [k for k, fs in enumerate(fractions) if fs is None or not all(f.done for f in fs)]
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
        rows = box.evaluate(batch, "degrees")
        for z, (k, tau), row in zip(batch, owner, rows):
            along = fractions[k]
            if along is None:
                fractions[k] = along = [Thiele(prime) for _ in row]
            for f, c in zip(along, row):
                if not f.done:
                    f.add(tau, c)
            points.append(z)
            rows_seen.append(row)
    return _degrees(fractions, nvars), (points, rows_seen)


def _probe_lines(nvars, rng, prime):
    """The probes (base, direction), z = base + tau * direction: a random
    line, then one line along each variable with the others random, and
    with three variables or more a random line with d fixed."""
    probes: list[tuple[Point, Point]] = []
    if nvars == 1:
        probes.append(((0,), (1,)))
    else:
        probes.append((tuple(rng.randrange(prime) for _ in range(nvars)),
                       tuple(rng.randrange(1, prime) for _ in range(nvars))))
        for i in range(nvars):
            base = [rng.randrange(2, prime) for _ in range(nvars)]
            base[i] = 0
            probes.append((tuple(base), tuple(int(j == i) for j in range(nvars))))
        if nvars > 2:
            # the ratios alone, d fixed: the lines of a denominator split in d
            probes.append((tuple(rng.randrange(2, prime) for _ in range(nvars)),
                           (0,) + tuple(rng.randrange(1, prime) for _ in range(nvars - 1))))
    return probes


def _degrees(fractions, nvars):
    """The Degrees of every coefficient from the complete continued
    fractions along the random line (total) and along each variable
    (partial)."""
    count = len(fractions[0])
    degrees = []
    for c in range(count):
        line = fractions[0][c].degrees()
        if line[0] < 0:
            degrees.append(Degrees((0,) * nvars, -1, (0,) * nvars, 0))
            continue
        if nvars == 1:
            degrees.append(Degrees((line[0],), line[0], (line[1],), line[1]))
            continue
        axes = [fractions[1 + i][c].degrees() for i in range(nvars)]
        num_partial = tuple(max(a[0], 0) for a in axes)
        den_partial = tuple(a[1] for a in axes)
        rest = fractions[-1][c].degrees() if nvars > 2 else axes[1]
        degrees.append(Degrees(num_partial, max(line[0], max(num_partial)),
                               den_partial, max(line[1], max(den_partial)),
                               max(rest[0], 0), rest[1]))
    return degrees


def settle_primes(rng: random.Random, primes: list[int], count: int, first: Residues,
                  solve: Callable[[int, Rationals], Residues],
                  checked: Callable[[list], T]) -> T:
    """The checked formulas, from as many primes as their rational numbers
    need.  After each prime, every coefficient vector combined so far by
    Chinese remaindering is read by rational reconstruction; once all read,
    checked(rational vectors) makes the formulas and checks them against
    direct reductions at a fresh prime, and what passes is returned.  A
    failed check or a number not yet read asks for one more prime, drawn
    with `rng` and appended to `primes`; a prime that changes no number
    read so far after a failed check means the formulas, not the numbers,
    are wrong, and that failure is raised.

    first: {coefficient: residue vector} at primes[0] (count coefficients,
    a zero one absent); solve(prime, rationals) gives the same at a further
    prime, `rationals` the vectors read so far ({coefficient: list of
    Fractions, or None where not read yet})."""
    combined = {k: (list(v), primes[0]) for k, v in first.items()}

    def read(state):
        vector, modulus = state
        out = [rational_reconstruct(v, modulus) for v in vector]
        return None if any(x is None for x in out) else out

    rationals = {k: read(state) for k, state in combined.items()}
    failure: CheckFailed | None = None
    while True:
        if all(v is not None for v in rationals.values()):
            try:
                return checked([rationals.get(k) for k in range(count)])
            except CheckFailed as exc:
                failure = exc
        if len(primes) >= MAX_PRIMES:
            raise failure or ReconstructionError("the rational numbers do not settle within %d "
                                                 "primes" % MAX_PRIMES)
        prime = random_prime(rng, primes)
        primes.append(prime)
        new = solve(prime, rationals)
        settled = True
        for k, vector in new.items():
            known = rationals[k]
            if known is None or any(modulo(x, prime) != v for x, v in zip(known, vector)
                                    if x.denominator % prime):
                settled = False
            state = combined[k]
            combined[k] = ([crt(a, state[1], b, prime) for a, b in zip(state[0], vector)],
                           state[1] * prime)
        if settled and failure is not None:
            raise failure
        rationals = {k: read(state) for k, state in combined.items()}


def check(result: Reconstruction, box: BlackBox, rng: random.Random, points: int,
          family: Family, known: Sequence[tuple[list[int], list[int], int]] = (),
          prime: int | None = None) -> None:
    """Compare every formula of `result` with the values of `box` (a
    DirectBox: whole solves at points of every variable, none set to 1)
    at `points` points modulo its prime: random ones, and the `known`
    [(point, row, prime)] of a whole solve made before.  CheckFailed
    naming the first differences if any differ."""
    prime = getattr(box, "prime") if prime is None else prime
    zs = [[rng.randrange(2, prime) for _ in result.variables] for _ in range(points - len(known))]
    rows = box.evaluate([tuple(z) for z in zs], "check") if zs else []
    checked = [(z, row, prime) for z, row in zip(zs, rows)] + list(known)
    masters, targets = list(result.masters), list(result.reductions)
    seen = getattr(box, "masters", masters)
    if rows and seen != masters:
        raise ReconstructionError("the check's masters %s are not the formulas' %s"
                                  % (seen, masters))
    wrong = []
    at = [(z, p) for z, _, p in checked]
    for k, (t, m) in enumerate((t, m) for t in targets for m in masters):
        got = formulas.formula_values(result.text(t, m), family, at)
        wrong += ["%s -> %s at %s modulo %d" % (t, m, dict(zip(result.variables, z)), p)
                  for v, (z, row, p) in zip(got, checked) if v != row[k]]
    if wrong:
        raise CheckFailed("%d formula value(s) differ from a direct reduction: %s%s"
                          % (len(wrong), "; ".join(wrong[:3]), " ..." if len(wrong) > 3 else ""))


def _known_point(run, result, targets, learned):
    """[(point, coefficients, prime)] of `learned`'s whole solve, when it
    was at a prime that made no formula and reduced onto the same masters;
    else []."""
    first = getattr(learned, "learning_point", None)
    if first is None:
        return []
    prime, point, record = first
    if prime in result.primes or record["masters"] != list(result.masters):
        return []
    z = [point[v] % prime for v in result.variables]
    reductions = run.at_prime(prime).combine(point, record["reductions"])
    return [(z, [c for t in targets for c in reductions[t]], prime)]
