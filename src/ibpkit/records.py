"""The records file of a scan: one JSON line per point, checked on reading, locked while written.

The format is told in docs/scan.md.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any, BinaryIO

from ._output import lock_exclusive
from .families import LABEL
from .primes import DEFAULT_PRIME, check_prime

if TYPE_CHECKING:
    from .runs import Run

RECORD_KEYS = {"seed", "point", "masters", "reductions", "run"}
# A record may also hold "special": true, at an exact point whose masters
# differ from those at a random point.


def _is_int(x):
    return isinstance(x, int) and not isinstance(x, bool)


def _is_label(x, n=None):
    if not isinstance(x, str):
        return False
    match = LABEL.fullmatch(x)
    return match is not None and (n is None or match.group(1).count(",") + 1 == n)


def record_damage(record: object, run: Run | None = None) -> str | None:
    """Why `record` is not a point record as point_record writes it, or None
    if it is one.  With `run`, the record must also be a point of that run:
    its point the run's point for its seed (Run.point_at), its integrals of
    the run's family, its targets the run's (for an explicit target list).
    Point values and coefficients are residues modulo the run's prime
    (without `run`, the prime the record's settings name, 1000003 when they
    name none)."""
    if not isinstance(record, dict):
        return "not a JSON object"
    if record.get("special", True) is not True:
        return "special is not true"
    if set(record) - {"special"} != RECORD_KEYS:
        missing, extra = RECORD_KEYS - set(record), set(record) - RECORD_KEYS - {"special"}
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
        n = run.family.n
    else:
        prime = record["run"].get("prime", DEFAULT_PRIME)
        try:
            prime = check_prime(prime)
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
            and list(reductions) != run.target_names:
        return "reductions are not of the run's targets"
    for name, vector in reductions.items():
        if not _is_label(name, n) and name not in (record["run"].get("expressions") or {}):
            return "reduction of %s, which is no integral I(...)" % json.dumps(name)
        if not isinstance(vector, list) or len(vector) != len(masters):
            return "reduction of %s is not a list of %d coefficients" % (name, len(masters))
        if not all(_is_int(c) and 0 <= c < prime for c in vector):
            return "reduction of %s has a coefficient that is no int in [0, %d)" % (name, prime)
    return None


def read_results(path: str | os.PathLike[str], run: Run | None = None,
                 damaged: list[str] | None = None) -> dict[int, dict[str, Any]]:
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
    out: dict[int, dict[str, Any]] = {}
    bad: list[tuple[int, Any, str]] = []
    why: str | None
    for number, line in enumerate(data[:cut].splitlines(), 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
            seed = record["seed"]
            record_run = record["run"]
        except (ValueError, TypeError, KeyError) as exc:
            # A damaged line like any other: reported, and its point redone.
            why = "not JSON" if isinstance(exc, ValueError) else "no seed and run"
            bad.append((number, None, why))
            continue
        if run is not None and record_run != run.to_json():
            raise ValueError("%s, line %d: a point of another run (%s); this run is %s: "
                             "choose another --out"
                             % (path, number, json.dumps(record_run), json.dumps(run.to_json())))
        why = record_damage(record, run)
        if why is not None:
            bad.append((number, seed, why))
        else:
            out[seed] = record
    if bad and not out and all(seed is None for _, seed, _ in bad):
        # Not a line of a scan: some other file, not to be appended to.
        raise ValueError("%s, line %d: not a scan record, and no line is one: not a scan file; "
                         "choose another --out" % (path, bad[0][0]))
    if damaged is not None:
        for number, seed, why in bad:
            # a point whose damaged line was followed by a good one is not missing;
            # a line without an int seed names no point
            missing = ", its point counts as missing" if _is_int(seed) and seed not in out else ""
            damaged.append("%s, line %d: damaged record (%s): ignored%s" % (path, number, why, missing))
    return out


def pending_seeds(path: str | os.PathLike[str], run: Run, seeds: list[int],
                  damaged: list[str] | None = None
                  ) -> tuple[list[int], list[int]]:
    """(seeds already in the file, seeds still to reduce), both in the given
    order; damaged lines are reported into `damaged` as by read_results."""
    done = read_results(path, run, damaged)
    return [x for x in seeds if x in done], [x for x in seeds if x not in done]


class ScanFileBusy(RuntimeError):
    """Another scan holds the lock on the output file."""


def lock(f: BinaryIO, path: str | os.PathLike[str]) -> None:
    """Take the exclusive lock of the scan file `f` or raise ScanFileBusy at
    once.  The lock goes with the file's closing (or the process's end)."""
    if not lock_exclusive(f):
        raise ScanFileBusy("%s: another scan holds this file (it is locked while a scan "
                           "writes to it); wait for that scan to end or choose another --out"
                           % path)


def check_not_busy(path: str | os.PathLike[str]) -> None:
    """Raise ScanFileBusy if a running scan holds `path` (a file that does
    not exist is free).  run_scan takes the lock itself: this only lets a
    caller stop before it sets up a cluster."""
    try:
        with open(path, "rb") as f:
            lock(f, path)
    except FileNotFoundError:
        pass


def drop_incomplete_last_line(path: str | os.PathLike[str], f: BinaryIO) -> None:
    """Cut an interrupted last line (one without its newline) off the scan
    file that `f` holds open for appending."""
    with open(path, "rb") as g:
        data = g.read()
    cut = data.rfind(b"\n") + 1
    if cut != len(data):
        f.truncate(cut)
