# The native part of ibpkit, built from src/ibpkit/native.cpp. ibpkit.solve
# checks its input and calls it; tests/test_type_stub.py compares this stub
# with the module's own signatures.
from typing import Annotated, SupportsIndex, SupportsInt

import numpy
import numpy.typing

def solve(
    indptr: Annotated[numpy.typing.ArrayLike, numpy.int64],
    indices: Annotated[numpy.typing.ArrayLike, numpy.int32],
    data: Annotated[numpy.typing.ArrayLike, numpy.uint64],
    ncols: SupportsInt | SupportsIndex,
    prime: SupportsInt | SupportsIndex,
    origins: bool = False,
) -> tuple:
    """Fully reduced rows of a checked CSR system modulo a prime: (pivots,
    indptr, indices, data), pivots ascending, every row scaled to pivot
    coefficient 1; with origins=True also the equation whose residue made
    each row."""
