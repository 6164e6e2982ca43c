"""Reading a system given as compressed sparse rows into the arrays the
native solver takes: row offsets, column indices and values reduced into
[0, prime) as unsigned 64-bit integers.

Every check names the row where it fails, so that a fault in a system of
millions of equations can be found.
"""

import sys

import numpy as np

# The solver numbers the columns that occur with 32 bits, so a system may
# name at most this many distinct columns. Their indices may lie anywhere
# below MAX_INDEX + 1: the number of columns (one more than the largest
# index) must fit in an int64, as SciPy's shapes and NumPy's indices do.
MAX_COLUMNS = 2**31 - 1
MAX_INDEX = 2**63 - 2


def _is_scipy_sparse(obj):
    # A SciPy sparse matrix exists only once SciPy has been imported; the
    # tuple form needs no SciPy, and importing it costs a tenth of a second.
    sp = sys.modules.get("scipy.sparse")
    return sp is not None and sp.issparse(obj)


def _row_of(indptr, position):
    """The row whose terms include the flat position `position`."""
    return int(np.searchsorted(indptr, position, side="right") - 1)


def _integer_array(name, value):
    arr = np.asarray(value)
    if arr.dtype == object or not np.issubdtype(arr.dtype, np.integer):
        raise TypeError("%s must be an array of integers, not of dtype %s" % (name, arr.dtype))
    if arr.ndim != 1:
        raise ValueError("%s must be one-dimensional, not of shape %s" % (name, arr.shape))
    return arr


def read_matrix(matrix, prime):
    """The arguments of the native solver for `matrix`: (indptr, columns,
    data, ncols), checked, with `data` as uint64 values of the same residues
    modulo `prime` and the columns that occur numbered 0..ncols-1 in
    ascending order as int32. See read_system."""
    return read_system(matrix, prime)[0]


def read_system(matrix, prime):
    """(native, columns, width) of `matrix`, checked. The caller's arrays
    are never modified.

    native:  the native solver's arguments (indptr, local, data, n), where
             `local` numbers the n columns that occur 0..n-1 in ascending
             order (int32) and `data` holds uint64 values of the same
             residues modulo `prime`;
    columns: the columns that occur, ascending (int64): column `columns[k]`
             is the solver's column k;
    width:   the number of columns of the system (a CSR matrix's own, or one
             more than the largest index of a tuple).

    Memory and time grow with the number of terms and of the columns that
    occur, never with the size of the indices.

    `matrix` is a SciPy sparse CSR matrix or array, or a tuple
    (indptr, indices, data) of one-dimensional integer arrays.
    """
    ptr, indices, data, width = _checked_arrays(matrix)
    local, columns = number_columns(indices)
    # np.asarray and astype may hand back the caller's own arrays; the
    # native side only reads them.
    return (ptr, local, reduce_modulo(data, prime), len(columns)), columns, width


def _checked_arrays(matrix):
    """(indptr as int64, indices as int64, data, width) of `matrix`, with
    every offset and index checked."""
    nrows: int | None
    width: int | None
    if _is_scipy_sparse(matrix):
        if matrix.format != "csr":
            raise TypeError("matrix must be in CSR format, not %s; convert it with .tocsr()"
                            % matrix.format.upper())
        if len(matrix.shape) != 2:
            raise ValueError("matrix must be two-dimensional, not of shape %s" % (matrix.shape,))
        nrows, width = (int(n) for n in matrix.shape)
        indptr, indices, data = matrix.indptr, matrix.indices, matrix.data
    elif isinstance(matrix, tuple):
        if len(matrix) != 3:
            raise TypeError("a system given as a tuple must be (indptr, indices, data), "
                            "not a tuple of %d items" % len(matrix))
        indptr, indices, data = matrix
        nrows = width = None
    else:
        raise TypeError("matrix must be a SciPy sparse CSR matrix or array, or a tuple "
                        "(indptr, indices, data) of NumPy arrays, not %s" % type(matrix).__name__)

    indptr = _integer_array("indptr", indptr)
    indices = _integer_array("indices", indices)
    data = _integer_array("data", data)
    ptr = _checked_offsets(indptr, nrows, indices.size, data.size)
    highest = _check_indices(indices, ptr, width)
    if width is None:
        width = highest + 1
    # Below 2**63 after the checks.
    return ptr, indices.astype(np.int64, copy=False), data, width


def _checked_offsets(indptr, nrows, nterms, nvalues):
    """`indptr` as int64, checked against the rows and the terms."""
    if indptr.size == 0:
        raise ValueError("indptr must hold at least one offset (0 for no rows)")
    if nrows is not None and indptr.size != nrows + 1:
        raise ValueError("indptr has %d entries for %d rows" % (indptr.size, nrows))
    if nterms != nvalues:
        raise ValueError("indices has %d entries and data %d; they must match" % (nterms, nvalues))
    if indptr.dtype == np.uint64 and np.any(indptr > np.uint64(np.iinfo(np.int64).max)):
        raise ValueError("indptr holds offsets beyond the arrays")
    ptr = indptr.astype(np.int64, copy=False)
    if ptr[0] != 0:
        raise ValueError("indptr[0] must be 0, not %d" % ptr[0])
    steps = np.diff(ptr)
    if np.any(steps < 0):
        row = int(np.argmax(steps < 0))
        raise ValueError("row %d: indptr decreases (%d after %d)" % (row, ptr[row + 1], ptr[row]))
    if ptr[-1] != nterms:
        raise ValueError("indptr ends at %d, but there are %d terms" % (ptr[-1], nterms))
    return ptr


def _check_indices(indices, ptr, width):
    """The largest column index (-1 for none), after checking that every
    index lies in [0, width), or in the addressable range when `width` is
    None."""
    if not indices.size:
        return -1
    # Two reductions over the indices; the place of a fault is looked for
    # only when there is one.
    lowest, highest = int(indices.min()), int(indices.max())
    limit = width if width is not None else MAX_INDEX + 1
    if lowest < 0 or highest >= limit:
        if indices.dtype == np.uint64:
            bad = indices >= np.uint64(limit)
        else:
            wide = indices.astype(np.int64, copy=False)
            bad = (wide < 0) | (wide >= limit)
        at = int(np.argmax(bad))
        where = "[0, %d)" % width if width is not None else "[0, 2**63 - 1) that can be addressed"
        raise ValueError("row %d: column index %d is out of range %s"
                         % (_row_of(ptr, at), int(indices[at]), where))
    return highest


def number_columns(indices):
    """(local, columns): the ascending distinct values of `indices` (int64)
    and `indices` renumbered onto their positions in it (int32).

    Where the indices fill their range well (integrals numbered 0..n-1, the
    usual case) a table over the range does it in linear time; otherwise
    they are sorted, so that the cost follows the number of terms and never
    the size of the indices."""
    if not indices.size:
        return np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int64)
    highest = int(indices.max())
    if highest < 2 * indices.size + 4096:
        occurs = np.zeros(highest + 1, dtype=bool)
        occurs[indices] = True
        columns = np.flatnonzero(occurs)
        _check_count(columns)
        if columns.size == highest + 1:
            return indices.astype(np.int32), columns.astype(np.int64, copy=False)
        local = (np.cumsum(occurs, dtype=np.int64) - 1)[indices]
    else:
        columns, local = np.unique(indices, return_inverse=True)
        _check_count(columns)
    return local.astype(np.int32), columns.astype(np.int64, copy=False)


def _check_count(columns):
    if columns.size > MAX_COLUMNS:
        raise ValueError("the system names %d distinct columns; the solver numbers at most %d"
                         % (columns.size, MAX_COLUMNS))


def reduce_modulo(data, prime):
    """`data` (any integer dtype) as uint64 values with the same residues
    modulo `prime`: negative values are reduced into [0, prime), others are
    kept (the native side reduces every value again)."""
    p = int(prime)
    if data.dtype.kind == "i" and data.size and data.min() < 0:
        # The remainder takes the sign of the divisor, so it lies in [0, p).
        return np.remainder(data.astype(np.int64, copy=False), np.int64(p)).astype(np.uint64)
    return data.astype(np.uint64, copy=False)
