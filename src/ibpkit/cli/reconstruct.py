"""`ibpkit reconstruct`: the command line of the reconstruction of formulas."""

from __future__ import annotations

import argparse
import sys
import time

from .. import basis, formats
from .._output import WriteError, check_targets
from ..cluster import DEFAULT_WORKERS, choose_scheduler, dask_client
from ..estimate import check_run_fits
from ..errors import ReconstructionError
from ..reconstruct.methods import CHOICES
from ..point_store import PointStoreError
from ..points import point_names, scaling
from ..reconstruct import reconstruct
from ..reduction import point_seconds
from ..runs import make_run
from ..scan import prepare_learned
from .options import (add_learning_arguments, add_scheduler_arguments, add_system_arguments,
                      input_files, output_files, silent)

#: the prime the command learns at: coefficients vanish there by chance far
#: less often than modulo 1000003
LEARNING_PRIME = 2**63 - 25
#: the points a reconstruction of a few low-degree coefficients takes, for
#: judging whether a cluster can gain (the double box's README job: 76)
TYPICAL_POINTS = 300

DESCRIPTION = "Reduction coefficients as exact rational functions of d and the invariants."

EPILOG = """\
    python3 -m ibpkit reconstruct FAMILY --targets "I(..);I(..)" [--out FILE.json]
                                  [--r R] [--s S] [--symmetries] [--seed SEED]
                                  [--scheduler ADDRESS|serial] [--workers W]
                                  [--checks N] [--quiet] [--method auto|dense|sparse]
                                  [--points-file FILE.jsonl]
                                  [--format json|m|form|form-rat] [--head NAME]

The coefficient of master m in the reduction of target t is a rational
function of d and the family's invariants.  It is found from numerical
reductions (ibpkit.reduction.reduce_at) modulo random 63-bit primes:

1. Every invariant is a mass squared, and I(a) has mass dimension
   L*d/2 - sum(a), so the coefficient is homogeneous of degree
   sum(a_m) - sum(a_t) in the invariants.  The first invariant x0 is set to 1
   and restored at the end: the functions have one variable fewer.
2. Degrees.  Along a random line through the remaining variables and along
   each variable alone (the others at random values), Thiele's continued
   fraction of every coefficient is built point by point until it predicts
   two more points: its reduced numerator and denominator give the total and
   the partial degrees.
3. At each prime, either (dense) the coefficient is the ansatz N/D whose
   monomials have exactly those degree bounds; N(z) - c(z) D(z) = 0 at
   enough random points is a linear system (nmod_mat) with a one-dimensional
   solution space, made unique by setting one fixed coefficient of D to 1;
   or (sparse, ibpkit.sparse) the denominators and then the numerators are
   interpolated term by term, and later primes take one point per term.
   --method auto takes the dense ansatz when it is small or cheaper, and
   never one whose system would not fit in memory.
4. The coefficients of N and D are combined over the primes by Chinese
   remaindering and read as rational numbers by Wang's rational
   reconstruction.
5. Checked, not trusted: once every number reads, every formula is evaluated
   at fresh random points modulo a fresh prime (one of them the learning's
   whole solve) and compared with a direct reduction there.  A number that
   does not read or a failed check asks for one more prime; a failed check
   that one more prime does not change raises ReconstructionError.

All coefficients share the points: one reduction per point gives them all.
The points are reduced in batches, one task per batch, on W worker
processes forked from this one (by default; serially for a job too small to
gain from them), on the workers of the Dask scheduler at ADDRESS, or one
after the other in this process (--scheduler serial).

With --points-file, every reduced point is appended to that file as it
arrives (ibpkit.point_store); the same command run again after an
interruption reads them back instead of reducing them, and a damaged record
is reduced again.

The formulas are printed; with --out they are also written there:
a JSON object with "masters" (labels), "variables" (names),
"reductions" ({target: {master: expression}}, expressions that sympy.sympify
reads), and the run's settings, primes, number of points and times; or, with
--format m, form or form-rat (or an --out ending in .m, .frm or .h), the
reductions as Mathematica rules box[..] -> .. or FORM declarations and a
procedure of id statements (form-rat: coefficients rat(num, den) under
PolyRatFun rat), the integrals written with the family's name as their head
(--head another), not I, which Mathematica reads as the imaginary unit
(docs/families.md).
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of `python3 -m ibpkit reconstruct`."""
    add_system_arguments(parser)
    parser.add_argument("--targets", required=True,
                        help='the integrals to reduce, e.g. "I(2,1,1,0);I(1,1,1,0)", sectors '
                             '("sector{1,2,4}:r=1"), @FILE, and expressions, e.g. '
                             '"amp = (d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0)": one function '
                             'per expression and master')
    add_scheduler_arguments(parser)
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of the random points and primes (default: fresh); the same "
                             "seed and settings give the same points, primes and formulas, "
                             "while the file's timing fields differ from run to run")
    parser.add_argument("--checks", type=int, default=2,
                        help="fresh points where every formula is checked (default 2)")
    parser.add_argument("--out", metavar="FILE", default=None,
                        help="write the formulas there, in the format --format names (default: "
                             "print them only)")
    parser.add_argument("--format", choices=formats.FORMATS, default=None,
                        help="json (the reconstruction with its settings), m (Mathematica rules "
                             "box[..] -> ..), form (FORM declarations and a procedure of id "
                             "statements) or form-rat (the same, coefficients rat(num, den) "
                             "under PolyRatFun rat); default: from the suffix of --out (.m, "
                             ".frm or .h), else json")
    parser.add_argument("--head", metavar="NAME", default=None,
                        help="the integrals' head in the m and FORM outputs (default: the "
                             "family's name, e.g. box[1,1,1,0]): a letter then letters and "
                             "digits, no Mathematica built-in (I, E, N, D, ...) and no variable")
    parser.add_argument("--quiet", action="store_true",
                        help="print nothing but errors and warnings, and the formulas when there "
                             "is no --out")
    parser.add_argument("--method", choices=CHOICES, default="auto",
                        help="dense ansatz, sparse interpolation, or the one that needs "
                             "fewer points (default auto)")
    parser.add_argument("--points-file", metavar="FILE.jsonl", default=None,
                        help="keep the reduced points here as they arrive; a rerun with the "
                             "same settings resumes from them")
    parser.add_argument("--masters", metavar="@FILE", default=None,
                        help="write the reductions on this basis: a file of one member a line, "
                             "an integral or a named combination (f3 = eps^2*s*t*I(..)); a set "
                             "that is no basis is refused with the reason")
    add_learning_arguments(parser)


def main(args: argparse.Namespace) -> int:
    if args.workers is not None and args.workers < 1:
        sys.exit("error: --workers must be at least 1")
    if args.checks < 1:
        sys.exit("error: --checks must be at least 1")
    kwargs = dict(progress=not args.quiet, seed=args.seed, checks=args.checks, full=args.full,
                  method=args.method, points_file=args.points_file)
    chosen = None
    try:
        run = make_run(args.family, args.r, args.s, args.symmetries, args.targets)
        scaling(run.family)
        check_run_fits(run, args.force)
        if args.masters is not None:
            if not args.masters.startswith("@"):
                raise ValueError("--masters takes a file, written @FILE")
            chosen = basis.read(args.masters[1:], run.family)
            basis.check(chosen, run)
            run = basis.with_members(run, chosen)
    except (TypeError, ValueError) as exc:
        sys.exit("error: %s" % exc)
    fmt = formats.format_of(args.out, args.format)
    try:
        # before the work: a head or a variable the output cannot write
        formats.check(fmt, run.family.reference, point_names(run.family), args.head)
    except formats.HeadError as exc:
        sys.exit("error: --head %s: %s" % (exc.head, exc.reason))
    except ValueError as exc:
        sys.exit("error: --format %s: %s" % (fmt, exc))
    try:
        check_targets(output_files(args, args.out, args.points_file), input_files(args))
    except WriteError as exc:
        sys.exit("error: %s" % exc)
    started = time.perf_counter()
    kwargs["learned"], scheduler = _learned_and_scheduler(args, run)
    try:
        with dask_client(scheduler, args.workers or DEFAULT_WORKERS) as client:
            result = reconstruct(run, client=client, **kwargs)
    except (TypeError, ValueError, ReconstructionError, PointStoreError) as exc:
        sys.exit("error: %s" % exc)
    except KeyboardInterrupt:
        kept = (" (the points reduced so far are kept in %s: run the same command again to "
                "resume)" % args.points_file) if args.points_file else ""
        print("\ninterrupted: no formulas written%s" % kept, file=sys.stderr)
        return 130
    # the reported time is the whole job's: learning, and the cluster's
    # start and stop where there is one
    if chosen is not None:
        try:
            basis.rows_on_basis(result, chosen, run.family)
        except (ValueError, ZeroDivisionError) as exc:
            sys.exit("error: the basis: %s" % exc)
    result.seconds = time.perf_counter() - started
    written = result.to_json()
    if args.out:
        try:
            formats.write(args.out, written, fmt, args.head)
        except (WriteError, ValueError) as exc:
            sys.exit("error: %s" % exc)
    if not args.quiet:
        _summary(args.out, result)
    if not (args.quiet and args.out):
        # the texts as written: a formula is printed once (SymPy takes
        # seconds for a large one)
        for line in formats.equations(written):
            print(line)
    return 0


def _summary(out, result):
    """The lines that say what the reconstruction did: on standard output,
    and the time by stage on standard error."""
    print("%s%d target(s) onto %d master(s) in %s; %d points, %d prime%s, checked at %d more; "
          "%.1f s (%.1f s reducing points, %.1f s reconstructing)%s"
          % ("%s: " % out if out else "", len(result.reductions), len(result.masters),
             ", ".join(result.variables),
             result.points, len(result.primes), "" if len(result.primes) == 1 else "s",
             result.check_points,
             result.seconds, result.solve_seconds, result.glue_seconds,
             "; %d unlucky point(s) solved in full" % result.fallbacks if result.fallbacks else ""))
    print("reconstructing, by stage: %s" % ", ".join("%s %.2f s" % (stage, stats["glue_seconds"])
                                                     for stage, stats in result.stages.items()),
          file=sys.stderr)


def _learned_and_scheduler(args, run):
    """(what was learned, None with --full; the scheduler): learned before
    any cluster starts, at a 63-bit prime (what is learned serves every
    prime), so that what a point costs can decide whether the default
    cluster can gain anything."""
    if args.full:
        return None, args.scheduler
    wide = run.at_prime(LEARNING_PRIME)
    try:
        learned = prepare_learned(wide, 1, args.learned,
                                  stream=silent() if args.quiet else sys.stderr)
        seconds = TYPICAL_POINTS * point_seconds(wide, learned)
    except (OSError, ValueError) as exc:
        sys.exit("error: %s" % exc)
    return learned, choose_scheduler(args.scheduler, args.workers, seconds)
