"""`ibpkit scan`: the command line of the scan over many points."""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from .._output import WriteError, check_targets
from ..cluster import DEFAULT_WORKERS, choose_scheduler, dask_client
from ..estimate import check_run_fits
from ..points import parse_point
from ..primes import DEFAULT_PRIME
from ..records import ScanFileBusy, check_not_busy, pending_seeds
from ..reduction import point_seconds
from ..runs import make_run
from ..scan import generic_masters, prepare_learned, run_scan
from .options import (add_learning_arguments, add_prime_argument, add_scheduler_arguments,
                      add_system_arguments, input_files, output_files, silent)

if TYPE_CHECKING:
    from ..runs import Run

DESCRIPTION = "Reduce an integral family at many numerical points, on this machine or a Dask cluster."

EPILOG = """\
Schedulers:
  (none)          W worker processes forked from this one (they start in
                  milliseconds with what was learned in memory), or, with
                  --dashboard, a Dask LocalCluster of W processes; serial for
                  a job too small to gain from workers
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
  expression  a linear combination of integrals, optionally named, e.g.
           "amp = (d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0)": its coefficients,
           rational functions of d, eps = (4-d)/2 and the invariants, are
           evaluated at each point and its integrals' rows combined there;
           the record holds amp's coefficients on the masters

Exact points (--point, --vary):
  --point '{"d": "17/3", "s": 1, "t": "-3/7"}' gives d and every invariant as
  an exact rational (an int, or a string "p/q"), taken into the field as
  p * q^-1 modulo P.  Alone it is one point (--points 1).  With --vary t the
  scan runs along a line: point k (k = SEED .. SEED+N-1, SEED 0 by default)
  has t = -3/7 + k and the other variables as --point gives them, so point 0
  is the base point itself and `python3 -m ibpkit reduce --point` with the
  values of point k redoes it alone.  The run's settings in each line hold the
  base point (as strings of the rationals, "-3/7") and the varied variable.

Output (--out, default FAMILY_rR_sS[_sym][_pP][_xHASH][_TARGETS].jsonl, _pP for
a prime other than 1000003, _xHASH for an exact point or line, a hash of its
base point and varied variable, _TARGETS for targets other than the plain set:
_corner, or _t and a hash of the target list): one JSON object per line and
point, written and flushed as the point arrives from its worker (workers
send their points in batches of at most a few seconds of work, so a stopped
scan keeps all but the last few seconds' points):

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


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of `python3 -m ibpkit scan`."""
    add_system_arguments(parser)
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
                        help="plain (default), corner, or a list of integrals and expressions "
                             "(see below)")
    add_scheduler_arguments(parser)
    parser.add_argument("--dashboard", metavar="ADDRESS", default=None,
                        help="run the workers as a Dask LocalCluster and serve its dashboard there, "
                             "e.g. :8787 (needs bokeh)")
    add_prime_argument(parser)
    parser.add_argument("--out", metavar="FILE",
                        help="JSON lines output (default "
                             "FAMILY_rR_sS[_sym][_pP][_xHASH][_TARGETS].jsonl)")
    parser.add_argument("--quiet", action="store_true",
                        help="print nothing but errors and warnings (failed, damaged, unlucky "
                             "and special points)")
    add_learning_arguments(parser)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python3 -m ibpkit scan",
        description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    add_arguments(parser)
    return parser.parse_args(argv)


def main(argv: Sequence[str] | argparse.Namespace | None = None) -> int:
    args = parse_args(argv) if not isinstance(argv, argparse.Namespace) else argv
    if args.points < 0:
        sys.exit("error: --points must be non-negative")
    if args.workers is not None and args.workers < 1:
        sys.exit("error: --workers must be at least 1")
    run = _run(args)
    out = args.out or default_out(run)
    first = args.seed if args.seed is not None else 0 if run.point is not None else 1
    seeds = list(range(first, first + args.points))
    try:
        check_targets(output_files(args, out), input_files(args))
        check_not_busy(out)
        resumed, pending = pending_seeds(out, run, seeds)
    except (ValueError, ScanFileBusy, WriteError) as exc:
        sys.exit("error: %s" % exc)
    if resumed and not args.quiet:
        print("%s: %d of %d points already there, %d to go" % (out, len(resumed), len(seeds), len(pending)))
    try:
        if pending:
            check_run_fits(run, args.force)
    except ValueError as exc:
        sys.exit("error: %s" % exc)
    kwargs: dict[str, Any] = dict(progress=not args.quiet)
    scheduler = args.scheduler if pending else "serial"
    # learning costs one full solve: a single point without a learned file is solved in full.
    # Exact points are solved in full, so that each record holds its point's own masters,
    # and compared with the masters at a random point (a special point's differ).
    if pending and not args.full and run.point is None and (len(pending) > 1 or args.learned):
        try:
            kwargs["learned"] = prepare_learned(run, pending[0], args.learned,
                                                stream=silent() if args.quiet else None)
            kwargs["point_seconds"] = point_seconds(run, kwargs["learned"])
        except (OSError, ValueError) as exc:
            sys.exit("error: %s" % exc)
        # what a point costs decides whether the default cluster can gain
        scheduler = choose_scheduler(scheduler, args.workers, len(pending) * kwargs["point_seconds"])
    elif len(pending) > 1 and scheduler != "serial":
        # whole solves: one timed here sizes the batches, so that records
        # arrive every few seconds rather than after minutes of work
        kwargs["point_seconds"] = point_seconds(run, None, seeds=(pending[0],))
    if pending and run.point is not None:
        kwargs["generic"] = generic_masters(run)
    started = time.perf_counter()
    try:
        with dask_client(scheduler, args.workers or DEFAULT_WORKERS, args.dashboard,
                         announce=not args.quiet) as client:
            result = run_scan(run, seeds, out, client, **kwargs)
        if client is not None:
            result.cluster_seconds = time.perf_counter() - started
    except (ScanFileBusy, WriteError) as exc:   # a scan that took the file meanwhile, a full disk
        sys.exit("error: %s" % exc)
    except KeyboardInterrupt:
        print("\ninterrupted: the points done so far are in %s; run the same command to go on" % out,
              file=sys.stderr)
        return 130
    return _report(out, seeds, result, args.quiet)


def _run(args):
    """The checked run of the command's options; SystemExit with "error: ..."
    for a mistake in them."""
    point = None
    if args.point is not None:
        try:
            given = parse_point(args.point)
        except ValueError as exc:
            sys.exit("error: --point: %s" % exc)
        if not isinstance(given, dict):
            sys.exit("error: --point takes a JSON object of exact values such as "
                     "'{\"d\": \"17/3\", ...}'; --seed chooses the seeds of drawn points")
        point = given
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
    return run


def default_out(run: Run) -> str:
    """The records file of `run` when --out is not given:
    FAMILY_rR_sS[_sym][_pP][_xHASH][_TARGETS].jsonl."""
    # a run at another prime gets a file of its own by default (_pP), as does
    # each exact point or line (_xHASH of its settings)
    exact = ""
    if run.point is not None:
        settings = {k: v for k, v in run.to_json().items() if k in ("point", "vary")}
        exact = "_x" + hashlib.sha1(json.dumps(settings, sort_keys=True).encode()).hexdigest()[:8]
    name = run.family.name     # a family file's run names its absolute path
    return "%s_r%d_s%d%s%s%s%s.jsonl" % (name, run.r, run.s, "_sym" if run.symmetries else "",
                                         "" if run.prime == DEFAULT_PRIME else "_p%d" % run.prime,
                                         exact, targets_tag(run))


def targets_tag(run: Run) -> str:
    """The part of a default scan file name that tells the targets apart:
    "" for the default set, "_corner" for another named set, and "_t" with a
    hash of the list for explicit targets, so that scans of other targets
    never meet in one default file."""
    settings = run.to_json()
    targets = settings["targets"]
    if targets == "plain":
        return ""
    if isinstance(targets, str):
        return "_" + targets
    if "expressions" in settings:
        targets = [targets, settings["expressions"]]
    return "_t" + hashlib.sha1(json.dumps(targets).encode()).hexdigest()[:8]


def _report(out, seeds, result, quiet=False):
    """Print what the scan did (with `quiet`, only its failed points); the
    command's exit code."""
    if not quiet:
        _summary(out, seeds, result)
    for seed, message in sorted(result.failed.items())[:10]:
        print("  point seed %d: %s" % (seed, message), file=sys.stderr)
    if len(result.failed) > 10:
        print("  ... and %d more failed points" % (len(result.failed) - 10), file=sys.stderr)
    return 1 if result.failed else 0


def _summary(out, seeds, result):
    """The line that says what the scan did."""
    rate = 60.0 * len(result.reduced) / result.seconds if result.seconds > 0 else 0.0
    cluster = "" if result.cluster_seconds is None else (
        "; %.1f s with starting and stopping the cluster" % result.cluster_seconds)
    print("%s: %d points, %d reduced in %.1f s (%.1f points/min%s), %d already there, %d failed%s"
          % (out, len(seeds), len(result.reduced), result.seconds, rate, cluster,
             len(result.resumed), len(result.failed),
             (", %d solved in full at unlucky points" % len(result.fallbacks) if result.fallbacks else "")
             + (", %d special (masters of their own)" % len(result.special) if result.special else "")))
