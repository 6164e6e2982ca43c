"""`ibpkit solve`: a Matrix Market matrix of integers reduced modulo a prime."""

from __future__ import annotations

import pathlib
import sys
import threading

from .. import solve
from ..progress import elapsed_line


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


def main(args):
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
    bar = threading.Thread(target=elapsed_line, args=(sys.stderr, label, stop), daemon=True)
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
