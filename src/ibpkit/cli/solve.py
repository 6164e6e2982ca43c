"""`ibpkit solve`: a Matrix Market matrix of integers reduced modulo a prime.

Both outputs are written whole or not at all: an output that cannot be
written (a folder, a device, a missing or read-only folder, the input
itself) is refused before the solve, and a write that fails (a full disk)
ends with an error and leaves no file behind.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import threading

from .. import solve
from .._output import replacing
from ..progress import elapsed_line


def _read_matrix(path):
    """The Matrix Market file at `path` as a CSR array over the rows that
    hold terms, with the file's own number of columns: memory grows with
    the terms, not with the numbers of rows and columns the file declares."""
    import numpy as np
    import scipy.io
    import scipy.sparse as sp

    try:
        info = scipy.io.mminfo(path)
        _rows, ncols, _entries, fmt, field, _symmetry = info
        if fmt != "coordinate":
            raise SystemExit("error: %s: a coordinate matrix is needed, not %s" % (path, fmt))
        if field not in ("integer", "unsigned-integer", "pattern"):
            raise SystemExit("error: %s: the matrix must hold integers, not %s values" % (path, field))
        coo = scipy.io.mmread(path)
    except (OSError, ValueError, OverflowError) as exc:
        raise SystemExit("error: %s: cannot read a Matrix Market file: %s" % (path, exc))
    data = np.ones(coo.nnz, dtype=np.int64) if field == "pattern" else coo.data
    # Rows in the file's order, numbered among those that hold terms.
    held, row = np.unique(coo.row, return_inverse=True)
    order = np.argsort(row, kind="stable")
    indptr = np.zeros(held.size + 1, dtype=np.int64)
    np.cumsum(np.bincount(row, minlength=held.size), out=indptr[1:])
    return sp.csr_array((data[order], coo.col[order].astype(np.int64), indptr),
                        shape=(held.size, ncols))


def _write_rows(target, result, pivots_name):
    """The reduced rows as a Matrix Market file of integers."""
    import numpy as np
    import scipy.io

    comment = ("reduced rows modulo %d; row i is the row of the i-th pivot in %s"
               % (result.prime, pivots_name))
    rows = result.rows.astype(np.int64)  # values below 2**63: written as the integer field
    if rows.nnz == 0:
        # SciPy would call an empty matrix's field "real".
        target.write(b"%%%%MatrixMarket matrix coordinate integer general\n%%%s\n%d %d 0\n"
                     % (comment.encode(), rows.shape[0], rows.shape[1]))
    else:
        scipy.io.mmwrite(target, rows, field="integer", symmetry="general", comment=comment)


def _solve_showing_progress(matrix, args):
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    stop = threading.Event()
    label = "Reducing %d x %d (%d terms) mod %d:" % (matrix.shape[0], matrix.shape[1], matrix.nnz,
                                                    args.prime)
    bar = threading.Thread(target=elapsed_line, args=(sys.stderr, label, stop), daemon=True)
    if show:
        bar.start()
    try:
        return solve(matrix, args.prime)
    finally:
        stop.set()
        if show:
            bar.join()


def main(args: argparse.Namespace) -> int:
    import numpy as np

    source = pathlib.Path(args.input)
    out = pathlib.Path(args.out) if args.out else source.with_name(source.stem + ".reduced.mtx")
    pivots_out = out.with_name(out.stem + ".pivots.txt")
    # The outputs are refused (or their temporary files made) before the solve.
    with replacing([out, pivots_out], inputs=[source]) as (rows_file, pivots_file):
        matrix = _read_matrix(str(source))
        result = _solve_showing_progress(matrix, args)
        _write_rows(rows_file, result, pivots_out.name)
        np.savetxt(pivots_file, result.pivots + 1, fmt="%d")
    print("%s: %d pivots, %d masters; rows in %s, pivots in %s"
          % (source, len(result.pivots), len(result.masters), out, pivots_out))
    return 0
