"""ibpkit: sparse linear systems reduced over any prime field below 2**63.

``ibpkit.solve`` takes a system as compressed sparse rows (a SciPy CSR matrix
or array, or a tuple ``(indptr, indices, data)`` of NumPy arrays) and returns
its fully reduced rows: rows are equations, columns are integrals, and
column 0 is eliminated first.

    >>> import numpy as np, ibpkit
    >>> r = ibpkit.solve((np.array([0, 2, 4]), np.array([0, 1, 0, 2]), np.array([1, 1, 1, 2])))
    >>> r.pivots, r.masters
    (array([0, 1]), array([2]))
"""

from __future__ import annotations

from importlib import metadata

from .primes import DEFAULT_PRIME, check_prime, is_prime
from .solving import Reduction, solve

__all__ = ["solve", "Reduction", "check_prime", "is_prime", "DEFAULT_PRIME", "__version__"]

try:
    __version__ = metadata.version("ibp_solver_num")
except metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"
