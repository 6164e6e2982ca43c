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

def trace(
    indptr: Annotated[numpy.typing.ArrayLike, numpy.int64],
    indices: Annotated[numpy.typing.ArrayLike, numpy.int32],
    data: Annotated[numpy.typing.ArrayLike, numpy.uint64],
    ncols: SupportsInt | SupportsIndex,
    prime: SupportsInt | SupportsIndex,
    order: Annotated[numpy.typing.ArrayLike, numpy.int64],
    targets: Annotated[numpy.typing.ArrayLike, numpy.int64],
) -> tuple:
    """The equations that the targets' fully reduced rows use, the system
    eliminated in `order` to an echelon form: (kept, pivots, indptr,
    indices, data), kept the equations in the order eliminated, pivots the
    leads of their echelon rows (ascending), and per target its reduced row
    (empty where no row leads with it)."""

class CompiledRules:
    """A family's rules compiled for one prime: polynomials (starts,
    exponents, coeffs) and, per rule term and form slot, the numerator and
    denominator polynomial (-1: zero)."""

    def __init__(
        self,
        prime: SupportsInt | SupportsIndex,
        variables: SupportsInt | SupportsIndex,
        starts: Annotated[numpy.typing.ArrayLike, numpy.uint32],
        exponents: Annotated[numpy.typing.ArrayLike, numpy.uint32],
        coeffs: Annotated[numpy.typing.ArrayLike, numpy.uint64],
        slots: SupportsInt | SupportsIndex,
        numerators: Annotated[numpy.typing.ArrayLike, numpy.int32],
        denominators: Annotated[numpy.typing.ArrayLike, numpy.int32],
    ) -> None: ...
    @property
    def prime(self) -> int: ...

class SelectedSystem:
    """Chosen equations laid out once: rows (ptr, columns), the rule term of
    each term (sources; -1 for 1, -2 for -1), the seed of each equation, the
    learned pivot columns and the target columns."""

    def __init__(
        self,
        ptr: Annotated[numpy.typing.ArrayLike, numpy.int64],
        columns: Annotated[numpy.typing.ArrayLike, numpy.int32],
        sources: Annotated[numpy.typing.ArrayLike, numpy.int32],
        seeds: Annotated[numpy.typing.ArrayLike, numpy.int8],
        ncols: SupportsInt | SupportsIndex,
        pivots: Annotated[numpy.typing.ArrayLike, numpy.int32],
        targets: Annotated[numpy.typing.ArrayLike, numpy.int32],
    ) -> None: ...
    def coefficients(
        self, rules: CompiledRules, values: Annotated[numpy.typing.ArrayLike, numpy.uint64]
    ) -> numpy.typing.NDArray[numpy.uint64]:
        """Every term's coefficient at the point (one residue per variable),
        in layout order."""
    def solve(
        self,
        rules: CompiledRules,
        values: Annotated[numpy.typing.ArrayLike, numpy.uint64],
        generic: bool = False,
    ) -> tuple | None:
        """The targets' fully reduced rows at the point: forward elimination,
        then back substitution of the rows they reach, as (indptr, indices,
        data, rows back-substituted); None where the pivots are not the
        learned ones, and with generic=True also where a coefficient
        vanishes."""
