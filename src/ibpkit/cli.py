"""The command line of ibpkit.

``python3 -m ibpkit solve IN.mtx [--prime P] [--out OUT.mtx]``
``python3 -m ibpkit reduce FAMILY [--r R] [--s S] [--symmetries] [--point SEED|JSON] [--prime P]``
``python3 -m ibpkit scan FAMILY --points N ...`` (see ibpkit.scan)
``python3 -m ibpkit reconstruct FAMILY --targets SET --out FILE.json ...`` (see ibpkit.reconstruct)

``solve`` reads a Matrix Market coordinate matrix of integers (rows are
equations, columns integrals), reduces it modulo the prime, and writes the
reduced rows as a Matrix Market file (row i is the row of the i-th pivot)
and the pivot columns, one per line, to OUT.pivots.txt (1-based, as Matrix
Market numbers columns). On a terminal a progress line shows the time spent
while the system is reduced.
"""

import argparse
import pathlib
import sys
import threading
import time

from . import DEFAULT_PRIME, solve


def _progress(stream, label, stop, every=0.5, after=1.0):
    """Writes "\r<label> <seconds> s" to `stream` every `every` seconds once
    `after` seconds have passed, until `stop` is set; ends the line if it
    wrote anything."""
    start = time.monotonic()
    wrote = False
    while not stop.wait(every if wrote else after):
        stream.write("\r%s %.1f s" % (label, time.monotonic() - start))
        stream.flush()
        wrote = True
    if wrote:
        stream.write("\r%s done in %.1f s\n" % (label, time.monotonic() - start))
        stream.flush()


def _read_matrix(path):
    import numpy as np
    import scipy.io

    try:
        info = scipy.io.mminfo(path)
    except (OSError, ValueError) as exc:
        raise SystemExit("%s: cannot read a Matrix Market file: %s" % (path, exc))
    _rows, _cols, _entries, fmt, field, _symmetry = info
    if fmt != "coordinate":
        raise SystemExit("%s: a coordinate matrix is needed, not %s" % (path, fmt))
    if field not in ("integer", "unsigned-integer", "pattern"):
        raise SystemExit("%s: the matrix must hold integers, not %s values" % (path, field))
    matrix = scipy.io.mmread(path)
    if field == "pattern":
        matrix.data = np.ones_like(matrix.data, dtype=np.int64)
    return matrix.tocsr()


def _solve(args):
    import numpy as np
    import scipy.io

    source = pathlib.Path(args.input)
    out = pathlib.Path(args.out) if args.out else source.with_name(source.stem + ".reduced.mtx")
    pivots_out = out.with_name(out.stem + ".pivots.txt")
    matrix = _read_matrix(str(source))
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    stop = threading.Event()
    label = "Reducing %d x %d (%d terms) mod %d:" % (matrix.shape[0], matrix.shape[1], matrix.nnz,
                                                    args.prime)
    bar = threading.Thread(target=_progress, args=(sys.stderr, label, stop), daemon=True)
    if show:
        bar.start()
    try:
        result = solve(matrix, args.prime)
    finally:
        stop.set()
        if show:
            bar.join()
    rows = result.rows.astype(np.int64)  # values below 2**63: written as the integer field
    scipy.io.mmwrite(str(out), rows, field="integer", symmetry="general",
                     comment="reduced rows modulo %d; row i is the row of the i-th pivot in %s"
                     % (result.prime, pivots_out.name))
    np.savetxt(pivots_out, result.pivots + 1, fmt="%d")
    print("%s: %d pivots, %d masters; rows in %s, pivots in %s"
          % (source, len(result.pivots), len(result.masters), out, pivots_out))
    return 0


def _reduce(args):
    import scipy.sparse  # noqa: F401  (solve imports it: keep that out of the solve time)

    from . import laporta

    if args.r < 0 or args.s < 0:
        raise SystemExit("error: --r and --s must be non-negative")
    family = laporta.get_family(args.family)
    try:
        point = laporta.parse_point(args.point)
        exact = laporta.exact_point(family, point) if isinstance(point, dict) else None
        laporta.make_point(family, point, args.prime)
    except (TypeError, ValueError) as exc:
        raise SystemExit("error: --point: %s" % exc)
    start = time.perf_counter()
    system = laporta.load_system(family, args.r, args.s, point, args.symmetries, args.cache,
                                 args.prime)
    t_gen = time.perf_counter() - start

    point = ", ".join("%s=%d" % kv for kv in system.point.items())
    if exact is not None and exact != system.point:
        # the exact values, then their residues
        point = "%s (%s)" % (", ".join("%s=%s" % kv for kv in exact.items()), point)
    print("family %s: %d loop(s), %d indices; point %s (mod %d)"
          % (family.name, len(family.loops), family.n, point, system.prime))
    print("seeds: dots <= %d, numerator power <= %d, symmetries %s"
          % (args.r, args.s, "on" if args.symmetries else "off"))
    print("equations: %d  integrals: %d  nonzeros: %d"
          % (system.n_equations, system.n_integrals, system.nnz))
    print("generation: %.2f s" % t_gen)

    start = time.perf_counter()
    reduction = solve((system.ptr, system.idx, system.val), system.prime)
    t_solve = time.perf_counter() - start
    print("rows: %d" % len(reduction.pivots))
    print("solve: %.2f s" % t_solve)

    rows = reduction.pivots
    masters = system.masters(rows)
    mr, ms = system.master_corner
    print("master integrals (dots <= %d, numerator power <= %d): %d" % (mr, ms, len(masters)))
    for index in masters:
        print("  %s" % system.label(index))
    artifacts = sorted(set(system.unreduced(rows)) - set(masters))
    if artifacts:
        print("left unreduced on the seeds' top numerator level (cutoff artifacts): %d"
              % len(artifacts))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m ibpkit",
                                     description="Reduce sparse linear systems over prime fields.")
    commands = parser.add_subparsers(dest="command", required=True)
    p_solve = commands.add_parser("solve", help="reduce a Matrix Market matrix of integers")
    p_solve.add_argument("input", metavar="IN.mtx")
    p_solve.add_argument("--prime", type=int, default=DEFAULT_PRIME,
                         help="a prime 2 < P < 2**63 (default %d)" % DEFAULT_PRIME)
    p_solve.add_argument("--out", metavar="OUT.mtx",
                         help="reduced rows (default IN.reduced.mtx); the pivots go to "
                              "OUT.pivots.txt")
    p_solve.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="show a progress line (default: when stderr is a terminal)")
    from . import laporta, scan

    p_reduce = commands.add_parser(
        "reduce", help="generate the IBP system of an integral family at one point and reduce it",
        description="Generate the IBP system of an integral family (%s) at one numerical point "
                    "and reduce it; print its size, the times and the master integrals."
                    % ", ".join(laporta.FAMILIES))
    laporta.add_system_arguments(p_reduce)
    p_reduce.add_argument("--point", default="1", metavar="SEED|JSON",
                          help="seed of the numerical point (default 1), or the point's exact "
                               "values as a JSON object, e.g. "
                               "'{\"d\": \"17/3\", \"s\": 1, \"t\": \"-3/7\"}'")
    p_reduce.add_argument("--cache", action="store_true",
                          help="read and write generated systems in the cache folder")
    laporta.add_prime_argument(p_reduce)
    doc = scan.__doc__.strip().splitlines()
    p_scan = commands.add_parser(
        "scan", help="reduce an integral family at many points, here or on a Dask cluster",
        description=doc[0], epilog="\n".join(doc[doc.index("Schedulers:"):]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    scan.add_arguments(p_scan)
    from . import reconstruct

    doc = reconstruct.__doc__.strip().splitlines()
    p_reconstruct = commands.add_parser(
        "reconstruct", help="reduction coefficients as rational functions of d and the invariants",
        description=doc[0], epilog="\n".join(doc[doc.index("") + 1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    reconstruct.add_arguments(p_reconstruct)
    args = parser.parse_args(argv)
    if args.command == "scan":
        return scan.main(args)
    if args.command == "reconstruct":
        return reconstruct.main(args)
    try:
        if args.command == "solve":
            return _solve(args)
        if args.command == "reduce":
            return _reduce(args)
    except (ValueError, TypeError) as exc:
        raise SystemExit("error: %s" % exc)
    return 2
