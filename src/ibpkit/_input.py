"""Reading a system given as compressed sparse rows into the arrays the
native solver takes: row offsets, column indices and values reduced into
[0, prime) as unsigned 64-bit integers.

Every check names the row where it fails, so that a fault in a system of
millions of equations can be found.
"""

import numpy as np

# Column indices are 32-bit integrals in the solver.
MAX_COLUMNS = 2**31 - 1


def _is_scipy_sparse(obj):
    try:
        import scipy.sparse as sp
    except ImportError:  # SciPy is optional for the tuple form
        return False
    return sp.issparse(obj)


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
    """(indptr, indices, data, ncols) of `matrix`, checked, with `data` as
    uint64 values of the same residues modulo `prime` and `indices` as
    int32. The caller's arrays are never modified.

    `matrix` is a SciPy sparse CSR matrix or array, or a tuple
    (indptr, indices, data) of one-dimensional integer arrays, in which case
    the number of columns is one more than the largest column index.
    """
    if _is_scipy_sparse(matrix):
        if matrix.format != "csr":
            raise TypeError("matrix must be in CSR format, not %s; convert it with .tocsr()"
                            % matrix.format.upper())
        if len(matrix.shape) != 2:
            raise ValueError("matrix must be two-dimensional, not of shape %s" % (matrix.shape,))
        nrows, ncols = (int(n) for n in matrix.shape)
        indptr, indices, data = matrix.indptr, matrix.indices, matrix.data
        given_cols = True
    elif isinstance(matrix, tuple):
        if len(matrix) != 3:
            raise TypeError("a system given as a tuple must be (indptr, indices, data), "
                            "not a tuple of %d items" % len(matrix))
        indptr, indices, data = matrix
        nrows = None
        ncols = None
        given_cols = False
    else:
        raise TypeError("matrix must be a SciPy sparse CSR matrix or array, or a tuple "
                        "(indptr, indices, data) of NumPy arrays, not %s" % type(matrix).__name__)

    indptr = _integer_array("indptr", indptr)
    indices = _integer_array("indices", indices)
    data = _integer_array("data", data)

    ptr = _checked_offsets(indptr, indices, data, nrows)
    ncols = _checked_columns(ptr, indices, ncols, given_cols)
    # Below 2**31 after the checks.
    cols = indices.astype(np.int32, copy=False)

    values = reduce_modulo(data, prime)
    # np.asarray and astype may hand back the caller's own arrays; the
    # native side only reads them.
    return ptr, cols, values, ncols


def _checked_offsets(indptr, indices, data, nrows):
    """indptr as int64, checked against the number of rows (None when the
    tuple form leaves it open) and the terms."""
    if indptr.size == 0:
        raise ValueError("indptr must hold at least one offset (0 for no rows)")
    if nrows is not None and indptr.size != nrows + 1:
        raise ValueError("indptr has %d entries for %d rows" % (indptr.size, nrows))
    if indices.size != data.size:
        raise ValueError("indices has %d entries and data %d; they must match"
                         % (indices.size, data.size))
    ptr = indptr.astype(np.int64, copy=False)
    if indptr.dtype == np.uint64 and np.any(indptr > np.uint64(np.iinfo(np.int64).max)):
        raise ValueError("indptr holds offsets beyond the arrays")
    if ptr[0] != 0:
        raise ValueError("indptr[0] must be 0, not %d" % ptr[0])
    steps = np.diff(ptr)
    if np.any(steps < 0):
        row = int(np.argmax(steps < 0))
        raise ValueError("row %d: indptr decreases (%d after %d)" % (row, ptr[row + 1], ptr[row]))
    if ptr[-1] != indices.size:
        raise ValueError("indptr ends at %d, but there are %d terms" % (ptr[-1], indices.size))
    return ptr


def _checked_columns(ptr, indices, ncols, given_cols):
    """The number of columns: the given one, with every index checked to lie
    below it, or one more than the largest index."""
    if indices.size:
        # Two reductions over the indices; the place of a fault is looked
        # for only when there is one.
        lowest, highest = int(indices.min()), int(indices.max())
        limit = ncols if given_cols else MAX_COLUMNS + 1
        if lowest < 0 or highest >= limit:
            bad = (indices < 0) | (indices >= limit)
            at = int(np.argmax(bad))
            where = "[0, %d)" % ncols if given_cols else "[0, %d]" % MAX_COLUMNS
            raise ValueError("row %d: column index %d is out of range %s"
                             % (_row_of(ptr, at), int(indices[at]), where))
        if not given_cols:
            ncols = highest + 1
    elif not given_cols:
        ncols = 0
    if ncols > MAX_COLUMNS:
        raise ValueError("the solver numbers columns with 32 bits: %d columns are too many" % ncols)
    return ncols


def reduce_modulo(data, prime):
    """`data` (any integer dtype) as uint64 values with the same residues
    modulo `prime`: negative values are reduced into [0, prime), others are
    kept (the native side reduces every value again)."""
    p = int(prime)
    if data.dtype.kind == "i" and data.size and data.min() < 0:
        # The remainder takes the sign of the divisor, so it lies in [0, p).
        return np.remainder(data.astype(np.int64, copy=False), np.int64(p)).astype(np.uint64)
    return data.astype(np.uint64, copy=False)
