"""Solving: a system's fully reduced rows over a prime field, with its pivots and masters."""

from __future__ import annotations

from typing import TYPE_CHECKING, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _native
from ._input import read_system
from .primes import DEFAULT_PRIME, check_prime

if TYPE_CHECKING:
    import scipy.sparse

__all__ = ["solve", "Reduction", "System"]


class Reduction:
    """The reduced rows of a system.

    pivots:  ascending column indices (int64), one per row;
    rows:    scipy.sparse.csr_array of shape (len(pivots), ncols) and dtype
             uint64; row i is the fully reduced row of pivots[i], scaled so
             that its pivot coefficient is 1, holding no other pivot column;
    arrays:  the same rows' CSR arrays (indptr, indices, data), which need
             no SciPy; shape: (len(pivots), ncols);
    masters: the columns that occur in the system (hold a term of some
             equation, even one that vanishes modulo the prime) and are no
             row's pivot (int64), ascending;
    prime:   the prime the system was reduced modulo;
    origins: with solve(..., origins=True), the input row (int64) whose
             residue became each row, else None. The origins of the rows
             that a set of columns reaches (adding the columns of each
             reached row's origin, and the rows of those that are pivots)
             span the reached rows: they are the input rows those rows need.
    """

    __slots__ = ("pivots", "masters", "prime", "origins", "arrays", "shape", "_rows")

    def __init__(self, pivots: np.ndarray, arrays: tuple[np.ndarray, np.ndarray, np.ndarray],
                 shape: tuple[int, int], masters: np.ndarray, prime: int,
                 origins: np.ndarray | None = None) -> None:
        self.pivots = pivots
        self.arrays = arrays   # the rows' (indptr, indices, data), as rows holds them
        self.shape = shape
        self.masters = masters
        self.prime = prime
        self.origins = origins
        self._rows: scipy.sparse.csr_array | None = None

    @property
    def rows(self) -> scipy.sparse.csr_array:
        """The rows as a SciPy sparse array, made (and SciPy imported) when
        first asked for; `arrays` holds the same rows' CSR arrays."""
        if self._rows is None:
            import scipy.sparse as sp

            indptr, indices, data = self.arrays
            self._rows = sp.csr_array((data, indices, indptr), shape=self.shape)
        return self._rows

    def __repr__(self) -> str:
        return "Reduction(%d pivots, %d masters, %d terms, prime=%d)" % (
            len(self.pivots), len(self.masters), len(self.arrays[2]), self.prime)


#: a system as solve takes it: a SciPy CSR matrix or array, or (indptr, indices, data)
System = Union["scipy.sparse.csr_array", "scipy.sparse.csr_matrix",
               tuple[ArrayLike, ArrayLike, ArrayLike]]


def solve(matrix: System, prime: int = DEFAULT_PRIME, *, origins: bool = False) -> Reduction:
    """Reduce the system `matrix` modulo `prime` to its fully reduced rows.

    `matrix`: a SciPy sparse CSR matrix or array, or a tuple
    (indptr, indices, data) of one-dimensional NumPy integer arrays (the
    number of columns is then one more than the largest column index, which
    may be any below 2**63 - 1). Memory and time grow with the number of
    terms and of the columns that occur, not with the largest index. Data
    may be of any integer dtype; negative values are reduced modulo the
    prime. Unsorted column indices within a row are allowed, and repeated
    ones are summed.

    `prime`: any prime 2 < p < 2**63 (default 1000003).

    Returns a Reduction (pivots, rows, masters; with origins=True also
    the input row that made each row). The interpreter lock is released
    while the system is eliminated, and Ctrl-C stops the call.
    """
    p = check_prime(prime)
    (indptr, local, data, n), columns, width = read_system(matrix, p)
    if not isinstance(origins, bool):
        raise TypeError("origins must be True or False")
    pivots, out_ptr, out_idx, out_val, *made_by = _native.solve(indptr, local, data, n, p, origins)
    is_pivot = np.zeros(n, dtype=bool)
    is_pivot[pivots] = True
    masters = columns[~is_pivot]
    if n and columns[-1] != n - 1:
        # The solver's columns are the occurring ones, renumbered.
        pivots, out_idx = columns[pivots], columns[out_idx]
    return Reduction(pivots, (out_ptr, out_idx, out_val), (len(pivots), width), masters, p,
                     made_by[0] if origins else None)
