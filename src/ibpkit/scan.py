"""Reduce an integral family at many numerical points, on this machine or a Dask cluster.

    python3 -m ibpkit scan FAMILY --points N [--scheduler ADDRESS] [--out FILE]
                             [--r R] [--s S] [--symmetries] [--seed SEED]
                             [--point JSON [--vary VAR]] [--targets SET] [--prime P]
                             [--workers W] [--dashboard ADDRESS] [--quiet]

Point k (k = SEED .. SEED+N-1) is drawn from the seed k exactly as
`python3 -m ibpkit reduce --point k` draws it, so any point can be redone alone;
with --point, the points are exact ones instead (see below).
Each point is one task: the worker generates the system for its point as
compressed sparse rows, solves it with ibpkit.solve modulo the run's prime P
(--prime, default 1000003, any prime below 2**63) and returns, for every
target integral, its coefficients on the master integrals.  Only the run's
settings and the point's seed travel to the worker.

Schedulers:
  (none)          a LocalCluster of W worker processes on this machine (one
                  thread each: a solve holds the interpreter lock)
  tcp://HOST:PORT an existing cluster (`dask scheduler` plus `dask worker
                  tcp://HOST:PORT` on each node; every worker needs this
                  package installed: pip install "ibp_solver_num[scan]")
  serial          every point in this process, one after the other, no Dask

Targets (--targets):
  plain    (default) the integrals without dots or numerators, I(1,..,1,0,..,0)
           with any pattern of 1s on the propagators: one per non-zero sector
  corner   every integral of the masters' corner (dots <= R, numerator power
           <= S-1), the masters included
  list     explicit integrals, e.g. "2,1,1,1;1,1,1,1,-1" or "I(2,1,1,1) I(1,1,1,0)";
           each must lie in the masters' corner; zero-sector integrals reduce to 0

Exact points (--point, --vary):
  --point '{"d": "17/3", "s": 1, "t": "-3/7"}' gives d and every invariant as
  an exact rational (an int, or a string "p/q"), taken into the field as
  p * q^-1 modulo P.  Alone it is one point (--points 1).  With --vary t the
  scan runs along a line: point k (k = SEED .. SEED+N-1, SEED 0 by default)
  has t = -3/7 + k and the other variables as --point gives them, so point 0
  is the base point itself and `python3 -m ibpkit reduce --point` with the
  values of point k redoes it alone.  The run's settings in each line hold the
  base point (as strings of the rationals, "-3/7") and the varied variable.

Output (--out, default FAMILY_rR_sS[_sym][_pP][_xHASH].jsonl, _pP for a prime
other than 1000003, _xHASH for an exact point or line, a hash of its base point
and varied variable): one JSON object per line and point, written and flushed
as the point arrives:

  {"seed": 7, "point": {"d": .., "s": .., "t": ..}, "masters": ["I(1,1,1,1)", ..],
   "reductions": {"I(2,1,1,1)": [c1, c2, ..], ..}, "run": {"family": .., ..}}

meaning I(2,1,1,1) = c1 * masters[0] + c2 * masters[1] + ... modulo P (the
run's settings name the prime when it is not 1000003); "point" holds the
point's values modulo P.
A rerun with the same settings and file skips the points already in it (a
truncated last line from an interrupted run is dropped and redone), so an
interrupted scan resumes with the missing points.  A complete line whose
record is damaged (a field missing or of the wrong type, a point other than
the run's point k, a coefficient list of the wrong length, a coefficient
outside 0 .. P-1) is reported, left in the file and its point reduced again.
A scan holds an exclusive lock on its file while it runs: a second scan on the
same file stops at once.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import json
import os
import re
import sys
import time
from dataclasses import dataclass, field

try:
    import fcntl
except ImportError:  # no advisory locks on this system: scans are not locked out
    fcntl = None

from . import laporta

P = laporta.P
TARGET_SETS = ("plain", "corner")


# ---------------------------------------------------------------------------
# the run's settings


@dataclass(frozen=True)
class Run:
    """What every point of a scan reduces: the family, the seed bounds, the
    symmetry relations, the target set ("plain", "corner" or a tuple of
    exponent tuples) and the prime the points are drawn and reduced modulo.

    The points: with `point` None, point k is drawn from the seed k; with
    `point` ((name, Fraction) pairs for d and every invariant, in the
    family's order), every point is that exact point, except that on a line
    (`vary` the name of one of the variables) point k has vary = its base
    value + k.  point_at gives the values of point k."""

    family: str
    r: int
    s: int
    symmetries: bool
    targets: object
    prime: int = P
    point: tuple = None
    vary: str = None

    def to_json(self):
        targets = self.targets if isinstance(self.targets, str) else [label(a) for a in self.targets]
        out = {"family": self.family, "r": self.r, "s": self.s,
               "symmetries": self.symmetries, "targets": targets}
        # Scan files written before the prime could be chosen hold runs of
        # 1000003 without a prime: leaving the default out keeps them
        # resumable (a rerun compares these settings with each line's).
        if self.prime != P:
            out["prime"] = self.prime
        # exact points as the strings of their rationals ("-3/7"), read back
        # by make_run; runs of drawn points have neither entry
        if self.point is not None:
            out["point"] = {name: str(value) for name, value in dict(self.point).items()}
            if self.vary is not None:
                out["vary"] = self.vary
        return out

    def point_at(self, seed):
        """{name: residue modulo the prime} of the point with seed `seed`:
        the point drawn from it, the run's exact point, or the point
        `seed` steps along the run's line."""
        family = laporta.get_family(self.family)
        if self.point is None:
            return laporta.make_point(family, seed, self.prime)
        exact = dict(self.point)
        if self.vary is not None:
            exact[self.vary] += seed
        return laporta.make_point(family, exact, self.prime)

    def describe_point(self, seed):
        """Which point the seed `seed` stands for, in words."""
        if self.point is None:
            return "the one drawn from seed %d" % seed
        if self.vary is None:
            return "the run's point"
        return "point %d of the line %s = %s + k" % (seed, self.vary, dict(self.point)[self.vary])


def label(exponents):
    return "I(%s)" % ",".join(str(int(x)) for x in exponents)


def parse_targets(text):
    """"plain", "corner", or a tuple of exponent tuples read from integrals
    separated by ';' or blanks, each "a1,...,an" or "I(a1,...,an)"."""
    if not isinstance(text, str):
        raise TypeError("targets must be given as a string")
    text = text.strip()
    if text in TARGET_SETS:
        return text
    items = [x for x in re.split(r"[;\s]+", re.sub(r"\s*,\s*", ",", text)) if x]
    if not items:
        raise ValueError("no target integrals given")
    out = []
    for item in items:
        match = re.fullmatch(r"(?:I\()?(-?\d+(?:,-?\d+)*)\)?", item)
        if not match or (item.startswith("I(") != item.endswith(")")):
            raise ValueError("cannot read target %r: write it as a1,...,an or I(a1,...,an), "
                             "or choose one of %s" % (item, ", ".join(TARGET_SETS)))
        out.append(tuple(int(x) for x in match.group(1).split(",")))
    return tuple(out)


def make_run(family, r=1, s=2, symmetries=False, targets="plain", prime=P, point=None,
             vary=None):
    """Checked run settings; targets as accepted by parse_targets or a
    sequence of exponent tuples; prime any prime 2 < prime < 2**63; point
    None (points drawn from seeds) or a dict of exact values for d and every
    invariant (ints, Fractions or strings such as "17/3"); vary None or the
    variable that runs along a line through that point."""
    fam = laporta.get_family(family)
    prime = laporta.check_prime(prime)
    if point is not None:
        exact = laporta.exact_point(fam, point)
        laporta.make_point(fam, exact, prime)   # no denominator vanishes modulo the prime
        point = tuple(exact.items())
    if vary is not None:
        if not isinstance(vary, str):
            raise TypeError("the varied variable must be given by its name")
        if point is None:
            raise ValueError("a line needs a base point: give the point to vary %s from" % vary)
        names = laporta.point_names(fam)
        if vary not in names:
            raise ValueError("cannot vary %r: a point of %s has %s"
                             % (vary, fam.name, ", ".join(names)))
    laporta.check_bounds(r, s)
    if not isinstance(symmetries, bool):
        raise TypeError("symmetries must be a bool")
    if isinstance(targets, str):
        targets = parse_targets(targets)
    else:
        try:
            targets = tuple(tuple(t) for t in targets)
        except TypeError:
            raise TypeError("targets must be a string (plain, corner or a list of integrals) "
                            "or a sequence of exponent tuples") from None
        if not targets:
            raise ValueError("no target integrals given")
    if not isinstance(targets, str):
        mr, ms = r, max(s - 1, 0)
        seen = set()
        for a in targets:
            if len(a) != fam.n or not all(isinstance(x, int) and not isinstance(x, bool) for x in a):
                raise ValueError("target I(%s) needs %d integer exponents for family %s"
                                 % (",".join(str(x) for x in a), fam.n, fam.name))
            if any(x > 0 for x in a[fam.nprop:]):
                raise ValueError("target %s gives an irreducible numerator a positive power"
                                 % label(a))
            dots = sum(x - 1 for x in a if x > 0)
            num = sum(-x for x in a if x < 0)
            if dots > mr or num > ms:
                raise ValueError("target %s lies outside the corner the seeds reduce "
                                 "(dots <= %d, numerator power <= %d): raise --r or --s"
                                 % (label(a), mr, ms))
            if a in seen:
                raise ValueError("target %s is given twice" % label(a))
            seen.add(a)
    return Run(fam.name, r, s, symmetries, targets, prime, point, vary)


# ---------------------------------------------------------------------------
# one point


def target_indices(run, system):
    """[(label, index or None)]: None for an integral of a zero sector."""
    if run.targets == "plain":
        return [(system.label(i), i) for i in system.in_corner(0, 0).nonzero()[0].tolist()]
    if run.targets == "corner":
        return [(system.label(i), i) for i in system.in_corner(*system.master_corner).nonzero()[0].tolist()]
    family = system.family
    zero = laporta.zero_sectors(family)
    out = []
    for a in run.targets:
        mask = sum(1 << j for j in range(family.nprop) if a[j] > 0)
        out.append((label(a), None if zero[mask] else system.index_of(a)))
    return out


def _expressions(rows, prime):
    """A function t -> [(j, c_j)] with I_t = sum_j c_j I_j modulo `prime`
    for a pivot t of the solver's rows (None for an integral that is no
    pivot), and the ascending pivots.  `rows` is an ibpkit Reduction or the
    (pivot, row) list of ibp_solver_num.solve_ibps."""
    if hasattr(rows, "pivots"):
        import numpy as np

        pivots = rows.pivots
        indptr, indices, data = rows.rows.indptr, rows.rows.indices, rows.rows.data

        def expression(t):
            k = int(np.searchsorted(pivots, t))
            if k == len(pivots) or pivots[k] != t:
                return None
            a, b = indptr[k], indptr[k + 1]
            # the row is monic: I_t + sum_j c_j I_j = 0  ->  I_t = sum_j (-c_j) I_j
            return [(j, (prime - c) % prime)
                    for j, c in zip(indices[a:b].tolist(), data[a:b].tolist()) if j != t]

        return expression, pivots

    row_of = dict(rows)

    def expression(t):
        row = row_of.get(t)
        if row is None:
            return None
        # c_t I_t + sum_j c_j I_j = 0  ->  I_t = sum_j (-c_j / c_t) I_j
        scale = prime - laporta.inverse_mod(row[t], prime)
        return [(j, c * scale % prime) for j, c in row.items() if j != t]

    return expression, rows


def point_record(run, seed, system, rows):
    """The JSON record of one point from its system and the solver's result
    modulo run.prime: an ibpkit Reduction, or the (pivot, row) list of
    ibp_solver_num.solve_ibps (at 1000003)."""
    prime = run.prime
    for what, value in (("system", system.prime), ("reduction", getattr(rows, "prime", prime))):
        if value != prime:
            raise ValueError("the %s is modulo %d, the run modulo %d" % (what, value, prime))
    expression, pivots = _expressions(rows, prime)
    masters = system.masters(pivots)
    position = {m: k for k, m in enumerate(masters)}
    reductions = {}
    for name, t in target_indices(run, system):
        vector = [0] * len(masters)
        if t is None:
            pass                                     # zero sector: the integral vanishes
        elif t in position:
            vector[position[t]] = 1
        else:
            terms = expression(t)
            if terms is None:
                raise ValueError("%s is left unreduced by the seeds: raise --r or --s" % name)
            for j, c in terms:
                if j not in position:
                    raise ValueError("%s reduces onto %s, which the seeds leave unreduced and "
                                     "which is no master: raise --r or --s"
                                     % (name, system.label(j)))
                vector[position[j]] = c
        reductions[name] = vector
    return {"seed": seed, "point": dict(system.point),
            "masters": [system.label(m) for m in masters],
            "reductions": reductions, "run": run.to_json()}


def reduce_at(run, values, learned=None):
    """The masters and the targets' reductions of `run` at the point `values`
    ({"d": residue, invariant: residue, ...} modulo run.prime), as
    {"masters": [label, ...], "reductions": {target label: [coefficient, ...]}}.
    With `learned` (from learn_run), only the equations the targets need are
    generated and solved; at a point where those equations do not behave as
    learned (an unlucky point), the whole system is solved instead and the
    result says why under "fallback"."""
    import ibpkit

    from . import learn

    if learned is not None:
        result = learn.reduce_pruned(run, values, learned)
        if result is not None:
            return result
    family = laporta.get_family(run.family)
    system = laporta.build_system(family, run.r, run.s, values, run.symmetries, prime=run.prime)
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), run.prime)
    record = point_record(run, None, system, reduction)
    result = {"masters": record["masters"], "reductions": record["reductions"]}
    if learned is not None:
        result["fallback"] = "the learned equations' pivots differ here; solved in full"
    return result


def learn_run(run, values):
    """What the later points of `run` need (an ibpkit.learn.Learned), learned
    by solving its whole system at the point `values`: pass it to reduce_at
    or run_scan for any point and any prime."""
    from . import learn

    return learn.learn(run, values)


def reduce_point(run, seed, learned=None):
    """The record of `run` at its point `seed` (run.point_at), from
    reduce_at: the system generated as compressed sparse rows and solved
    with ibpkit.solve.  This is the task a worker runs.  With `learned`, only
    the learned equations are generated and solved; a record solved in full
    at an unlucky point then carries the reason under "fallback", which
    run_scan reports and leaves out of the file."""
    values = run.point_at(seed)
    result = reduce_at(run, values, learned)
    record = {"seed": seed, "point": values, "masters": result["masters"],
              "reductions": result["reductions"], "run": run.to_json()}
    if "fallback" in result:
        record["fallback"] = result["fallback"]
    return record


# ---------------------------------------------------------------------------
# the output file


RECORD_KEYS = {"seed", "point", "masters", "reductions", "run"}
LABEL = re.compile(r"I\((-?\d+(?:,-?\d+)*)\)")


def _is_int(x):
    return isinstance(x, int) and not isinstance(x, bool)


def _is_label(x, n=None):
    if not isinstance(x, str):
        return False
    match = LABEL.fullmatch(x)
    return match is not None and (n is None or match.group(1).count(",") + 1 == n)


def record_damage(record, run=None):
    """Why `record` is not a point record as point_record writes it, or None
    if it is one.  With `run`, the record must also be a point of that run:
    its point the run's point for its seed (Run.point_at), its integrals of
    the run's family, its targets the run's (for an explicit target list).
    Point values and coefficients are residues modulo the run's prime
    (without `run`, the prime the record's settings name, 1000003 when they
    name none)."""
    if not isinstance(record, dict):
        return "not a JSON object"
    if set(record) != RECORD_KEYS:
        missing, extra = RECORD_KEYS - set(record), set(record) - RECORD_KEYS
        return "; ".join(filter(None, [
            "missing %s" % ", ".join(sorted(missing)) if missing else "",
            "unknown field %s" % ", ".join(sorted(extra)) if extra else ""]))
    seed, point, masters, reductions = (record[k] for k in ("seed", "point", "masters", "reductions"))
    if not _is_int(seed):
        return "seed %s is not an int" % json.dumps(seed)
    if not isinstance(record["run"], dict):
        return "run is not a dict of settings"
    n = None
    if run is not None:
        prime = run.prime
        n = laporta.get_family(run.family).n
    else:
        prime = record["run"].get("prime", P)
        try:
            prime = laporta.check_prime(prime)
        except (TypeError, ValueError):
            return "run names no prime below 2**63 but %s" % json.dumps(prime)
    if not (isinstance(point, dict) and point
            and all(_is_int(v) and 0 <= v < prime for v in point.values())):
        return "point is not a dict of values modulo %d" % prime
    if run is not None and point != run.point_at(seed):
        return "point %s is not %s" % (json.dumps(point), run.describe_point(seed))
    if not isinstance(masters, list) or not masters:
        return "no master integrals"
    if not all(_is_label(m, n) for m in masters) or len(set(masters)) != len(masters):
        return "masters are not distinct integrals I(...)%s" % (
            "" if n is None else " of %d exponents" % n)
    if not isinstance(reductions, dict) or not reductions:
        return "no reductions"
    if run is not None and not isinstance(run.targets, str) \
            and list(reductions) != run.to_json()["targets"]:
        return "reductions are not of the run's targets"
    for name, vector in reductions.items():
        if not _is_label(name, n):
            return "reduction of %s, which is no integral I(...)" % json.dumps(name)
        if not isinstance(vector, list) or len(vector) != len(masters):
            return "reduction of %s is not a list of %d coefficients" % (name, len(masters))
        if not all(_is_int(c) and 0 <= c < prime for c in vector):
            return "reduction of %s has a coefficient that is no int in [0, %d)" % (name, prime)
    return None


def read_results(path, run=None, damaged=None):
    """{seed: record} of the complete lines of a scan file (an empty dict if
    it does not exist).  A last line without its newline is an interrupted
    write and is ignored.  With `run`, every record must belong to it.

    A line that is a record of the run but a damaged one (see record_damage)
    is left out, so that its point counts as missing; with `damaged`, a list,
    a message naming the line and what is wrong with it is appended to it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return {}
    cut = data.rfind(b"\n") + 1
    out = {}
    bad = []
    for number, line in enumerate(data[:cut].splitlines(), 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
            seed = record["seed"]
            record_run = record["run"]
        except (ValueError, TypeError, KeyError):
            raise ValueError("%s, line %d: not a scan record" % (path, number)) from None
        if run is not None and record_run != run.to_json():
            raise ValueError("%s, line %d: a point of another run (%s); this run is %s: "
                             "choose another --out"
                             % (path, number, json.dumps(record_run), json.dumps(run.to_json())))
        why = record_damage(record, run)
        if why is not None:
            bad.append((number, seed, why))
        else:
            out[seed] = record
    if damaged is not None:
        for number, seed, why in bad:
            # a point whose damaged line was followed by a good one is not missing;
            # a line without an int seed names no point
            missing = ", its point counts as missing" if _is_int(seed) and seed not in out else ""
            damaged.append("%s, line %d: damaged record (%s): ignored%s" % (path, number, why, missing))
    return out


def pending_seeds(path, run, seeds, damaged=None):
    """(seeds already in the file, seeds still to reduce), both in the given
    order; damaged lines are reported into `damaged` as by read_results."""
    done = read_results(path, run, damaged)
    return [x for x in seeds if x in done], [x for x in seeds if x not in done]


class ScanFileBusy(RuntimeError):
    """Another scan holds the lock on the output file."""


def _lock(f, path):
    """Take the exclusive lock of the scan file `f` or raise ScanFileBusy at
    once.  The lock goes with the file's closing (or the process's end)."""
    if fcntl is None:
        return
    try:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise ScanFileBusy("%s: another scan holds this file (it is locked while a scan "
                           "writes to it); wait for that scan to end or choose another --out"
                           % path) from None


def check_not_busy(path):
    """Raise ScanFileBusy if a running scan holds `path` (a file that does
    not exist is free).  run_scan takes the lock itself: this only lets a
    caller stop before it sets up a cluster."""
    try:
        with open(path, "rb") as f:
            _lock(f, path)
    except FileNotFoundError:
        pass


def _drop_incomplete_last_line(path, f):
    """Cut an interrupted last line (one without its newline) off the scan
    file that `f` holds open for appending."""
    with open(path, "rb") as g:
        data = g.read()
    cut = data.rfind(b"\n") + 1
    if cut != len(data):
        f.truncate(cut)


# ---------------------------------------------------------------------------
# progress


class Progress:
    """A progress line over the points on a stream: rewritten in place on a
    terminal, otherwise a plain line at most every few seconds."""

    def __init__(self, total, resumed, stream=None, enabled=True, interval=5.0):
        self.total, self.done, self.fresh = total, resumed, 0
        self.failed = 0
        self.stream = sys.stderr if stream is None else stream
        self.enabled = enabled
        self.tty = enabled and hasattr(self.stream, "isatty") and self.stream.isatty()
        self.interval = 0.1 if self.tty else interval
        self.start = time.monotonic()
        self.shown = None
        self.show(force=True)

    def step(self, ok=True):
        self.done += ok
        self.fresh += ok
        self.failed += not ok
        self.show(force=self.done + self.failed == self.total)

    def rate(self):
        elapsed = time.monotonic() - self.start
        return 60.0 * self.fresh / elapsed if elapsed > 0 else 0.0

    def show(self, force=False):
        if not self.enabled:
            return
        now = time.monotonic()
        if not force and self.shown is not None and now - self.shown < self.interval:
            return
        self.shown = now
        rate = self.rate()
        left = self.total - self.done - self.failed
        eta = " eta %s" % _duration(60.0 * left / rate) if rate > 0 and left else ""
        fail = " %d failed" % self.failed if self.failed else ""
        write_progress(self.stream, self.tty, "points %d/%d %s%s %.1f/min%s" % (
            self.done, self.total, progress_bar(self.done, self.total), fail, rate, eta))

    def close(self):
        if self.enabled and self.tty:
            self.stream.write("\n")
            self.stream.flush()


def progress_bar(done, total, width=24):
    """"[#####.....]": the share done of a total, in `width` characters."""
    fill = width * done // total if total else width
    return "[%s%s]" % ("#" * fill, "." * (width - fill))


def write_progress(stream, tty, text):
    """Shows a progress line: rewritten in place on a terminal, else a line."""
    stream.write(("\r" + text.ljust(78)) if tty else text + "\n")
    stream.flush()


def _duration(seconds):
    seconds = int(seconds + 0.5)
    if seconds < 60:
        return "%ds" % seconds
    if seconds < 3600:
        return "%dm%02ds" % divmod(seconds, 60)
    return "%dh%02dm" % (seconds // 3600, seconds % 3600 // 60)


# ---------------------------------------------------------------------------
# the scan


@dataclass
class ScanResult:
    resumed: list        # seeds found in the file at the start
    reduced: list        # seeds reduced and written by this run, in arrival order
    failed: dict         # seed -> error message, for points that raised
    seconds: float       # wall time of the reductions
    damaged: list = field(default_factory=list)   # messages on damaged lines of the file
    fallbacks: dict = field(default_factory=dict)  # seed -> why the point was solved in full


def run_scan(run, seeds, out, client=None, task=None, progress=True, stream=None, learned=None):
    """Reduce `run` at every point seed in `seeds` that `out` lacks, appending
    one line per point to `out` as results arrive.

    client: a dask.distributed Client to spread the points over its workers,
            or None to reduce them one after the other in this process.
    task:   the function (run, seed) -> record run for each point (default
            reduce_point); with a client it must be importable by the workers.
    learned: what learn_run learned for `run`: the task is then called as
            task(run, seed, learned), and only the learned equations are
            solved; a point solved in full instead (an unlucky one) is
            reported on `stream` and in the result's fallbacks.

    The file is locked for the whole run: ScanFileBusy if another scan holds
    it.  Damaged lines of the file are reported on `stream` (default stderr,
    also without progress) and in the result, and their points reduced again.
    """
    seeds = list(seeds)
    if len(set(seeds)) != len(seeds):
        raise ValueError("point seeds repeat")
    for x in seeds:
        if isinstance(x, bool) or not isinstance(x, int):
            raise TypeError("point seeds must be ints")
    task = reduce_point if task is None else task
    with open(out, "a", encoding="utf-8") as f:
        _lock(f, out)
        damaged = []
        resumed, pending = pending_seeds(out, run, seeds, damaged)
        _drop_incomplete_last_line(out, f)
        for message in damaged:
            print(message, file=sys.stderr if stream is None else stream, flush=True)
        bar = Progress(len(seeds), len(resumed), stream, progress)
        result = ScanResult(resumed, [], {}, 0.0, damaged)
        start = time.perf_counter()

        def write(record):
            why = record.pop("fallback", None)
            if why is not None:
                result.fallbacks[record["seed"]] = why
                print("point seed %d: %s" % (record["seed"], why),
                      file=sys.stderr if stream is None else stream, flush=True)
            f.write(json.dumps(record, separators=(",", ":")) + "\n")
            f.flush()
            result.reduced.append(record["seed"])
            bar.step()

        def fail(seed, exc):
            result.failed[seed] = "%s: %s" % (type(exc).__name__, exc)
            bar.step(ok=False)

        try:
            if client is None:
                for seed in pending:
                    try:
                        record = task(run, seed) if learned is None else task(run, seed, learned)
                    except Exception as exc:  # one bad point does not stop the scan
                        fail(seed, exc)
                    else:
                        write(record)
            elif pending:
                from distributed import as_completed

                extra = {}
                if learned is not None:
                    # sent once to every worker, not once per task
                    [extra["learned"]] = client.scatter([learned], broadcast=True)
                futures = client.map(task, [run] * len(pending), pending, **extra)
                seed_of = {fut.key: seed for fut, seed in zip(futures, pending)}
                completed = as_completed(futures)
                del futures   # let each result go once it is written
                for fut in completed:
                    seed = seed_of.pop(fut.key)
                    try:
                        record = fut.result()
                    except Exception as exc:
                        fail(seed, exc)
                    else:
                        write(record)
        finally:
            result.seconds = time.perf_counter() - start
            bar.close()
    return result


def prepare_learned(run, seed, path=None, stream=None):
    """What learn_run learns for `run` at the random point drawn from `seed`
    (also for a run of exact points, which may be special ones), read from
    `path` instead if that file exists (ValueError if it was learned for
    another run), and written there otherwise.  Says what it did on
    `stream` (default stdout)."""
    from . import learn

    stream = sys.stdout if stream is None else stream
    if path is not None and os.path.exists(path):
        learned = learn.Learned.load(path)
        learned.check(run)
        print("learned equations read from %s: %s" % (path, learned.describe()), file=stream, flush=True)
        return learned
    start = time.perf_counter()
    values = laporta.make_point(laporta.get_family(run.family), seed, run.prime)
    learned = learn_run(run, values)
    print("learned at the point drawn from seed %d in %.1f s: %s%s"
          % (seed, time.perf_counter() - start, learned.describe(),
             "; written to %s" % path if path is not None else ""), file=stream, flush=True)
    if path is not None:
        learned.save(path)
    return learned


# ---------------------------------------------------------------------------
# command line


@contextlib.contextmanager
def dask_client(scheduler, workers, dashboard=None, announce=False):
    """Where the points go, for the commands' --scheduler and --workers: None
    for "serial" (this process); a Client of the scheduler at the address
    `scheduler` (SystemExit with "error: ..." if it cannot be reached); else
    a Client of a LocalCluster of `workers` single-threaded processes, with
    its dashboard at `dashboard` if given. With `announce`, says which."""
    if scheduler == "serial":
        yield None
        return
    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler)
        except (OSError, ValueError) as exc:
            sys.exit("error: cannot reach the scheduler %s: %s" % (scheduler, exc))
        with client:
            if announce:
                count = len(client.scheduler_info()["workers"])
                print("scheduler %s: %d worker(s)%s" % (scheduler, count,
                      "" if count else "; the points wait until workers join"))
            yield client
        return
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=dashboard) as cluster, \
            Client(cluster) as client:
        if announce:
            print("LocalCluster: %d worker process(es)" % workers)
        yield client


def add_scheduler_arguments(parser):
    """--scheduler and --workers: where the points are reduced."""
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a Dask scheduler, or 'serial' for no Dask "
                             "(default: a LocalCluster on this machine)")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the LocalCluster (default 2)")


def add_learning_arguments(parser):
    """--full and --learned FILE: whether only the equations the targets need
    are solved, and where what was learned about them is kept."""
    parser.add_argument("--full", action="store_true",
                        help="solve every point's whole system (default: learn at one point which "
                             "equations the targets need and solve only those)")
    parser.add_argument("--learned", metavar="FILE",
                        help="read what was learned from FILE (a .npz) if it exists, else learn and "
                             "write it there, for later runs of the same settings")


def add_arguments(parser):
    """The options of `python3 -m ibpkit scan`."""
    laporta.add_system_arguments(parser)
    parser.add_argument("--points", type=int, required=True, help="number of numerical points")
    parser.add_argument("--seed", type=int, default=None,
                        help="the first point's seed: the points are k = SEED .. SEED+N-1 "
                             "(default 1; 0, the base point, with --point)")
    parser.add_argument("--point", metavar="JSON", default=None,
                        help="an exact point, e.g. '{\"d\": \"17/3\", \"s\": 1, \"t\": \"-3/7\"}' "
                             "(see below)")
    parser.add_argument("--vary", metavar="VAR", default=None,
                        help="run VAR along a line through --point: point k has VAR = "
                             "its value in --point + k")
    parser.add_argument("--targets", default="plain",
                        help="plain (default), corner, or a list of integrals (see below)")
    add_scheduler_arguments(parser)
    parser.add_argument("--dashboard", metavar="ADDRESS", default=None,
                        help="serve the LocalCluster's dashboard there, e.g. :8787 (needs bokeh)")
    laporta.add_prime_argument(parser)
    parser.add_argument("--out", metavar="FILE",
                        help="JSON lines output (default FAMILY_rR_sS[_sym][_pP][_xHASH].jsonl)")
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    add_learning_arguments(parser)


def parse_args(argv):
    doc = __doc__.strip().splitlines()
    parser = argparse.ArgumentParser(
        prog="python3 -m ibpkit scan",
        description=doc[0], epilog="\n".join(doc[doc.index("Schedulers:"):]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    add_arguments(parser)
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv) if not isinstance(argv, argparse.Namespace) else argv
    if args.points < 0:
        sys.exit("error: --points must be non-negative")
    if args.workers < 1:
        sys.exit("error: --workers must be at least 1")
    point = None
    if args.point is not None:
        try:
            point = laporta.parse_point(args.point)
        except ValueError as exc:
            sys.exit("error: --point: %s" % exc)
        if not isinstance(point, dict):
            sys.exit("error: --point takes a JSON object of exact values such as "
                     "'{\"d\": \"17/3\", ...}'; --seed chooses the seeds of drawn points")
    if args.vary is not None and point is None:
        sys.exit("error: --vary needs --point, the line's base point")
    if point is not None and args.vary is None and args.points != 1:
        sys.exit("error: --point without --vary is one point: give --points 1, "
                 "or --vary VAR for a line of points")
    try:
        run = make_run(args.family, args.r, args.s, args.symmetries, args.targets, args.prime,
                       point, args.vary)
    except (TypeError, ValueError) as exc:
        sys.exit("error: %s" % exc)
    # a run at another prime gets a file of its own by default (_pP), as does
    # each exact point or line (_xHASH of its settings)
    exact = ""
    if run.point is not None:
        settings = {k: v for k, v in run.to_json().items() if k in ("point", "vary")}
        exact = "_x" + hashlib.sha1(json.dumps(settings, sort_keys=True).encode()).hexdigest()[:8]
    out = args.out or "%s_r%d_s%d%s%s%s.jsonl" % (run.family, run.r, run.s,
                                                  "_sym" if run.symmetries else "",
                                                  "" if run.prime == P else "_p%d" % run.prime,
                                                  exact)
    first = args.seed if args.seed is not None else 0 if point is not None else 1
    seeds = list(range(first, first + args.points))
    try:
        check_not_busy(out)
        resumed, pending = pending_seeds(out, run, seeds)
    except (ValueError, ScanFileBusy) as exc:
        sys.exit("error: %s" % exc)
    if resumed:
        print("%s: %d of %d points already there, %d to go" % (out, len(resumed), len(seeds), len(pending)))
    kwargs = dict(progress=not args.quiet)
    # learning costs one full solve: a single point without a learned file is solved in full
    if pending and not args.full and (len(pending) > 1 or args.learned):
        try:
            kwargs["learned"] = prepare_learned(run, pending[0], args.learned)
        except (OSError, ValueError) as exc:
            sys.exit("error: %s" % exc)
    try:
        with dask_client(args.scheduler if pending else "serial", args.workers, args.dashboard,
                         announce=True) as client:
            result = run_scan(run, seeds, out, client, **kwargs)
    except ScanFileBusy as exc:   # a scan that took the file in the meantime
        sys.exit("error: %s" % exc)
    except KeyboardInterrupt:
        print("\ninterrupted: the points done so far are in %s; run the same command to go on" % out,
              file=sys.stderr)
        return 130
    rate = 60.0 * len(result.reduced) / result.seconds if result.seconds > 0 else 0.0
    print("%s: %d points, %d reduced in %.1f s (%.1f points/min), %d already there, %d failed%s"
          % (out, len(seeds), len(result.reduced), result.seconds, rate,
             len(result.resumed), len(result.failed),
             ", %d solved in full at unlucky points" % len(result.fallbacks) if result.fallbacks else ""))
    for seed, message in sorted(result.failed.items())[:10]:
        print("  point seed %d: %s" % (seed, message), file=sys.stderr)
    if len(result.failed) > 10:
        print("  ... and %d more failed points" % (len(result.failed) - 10), file=sys.stderr)
    return 1 if result.failed else 0
