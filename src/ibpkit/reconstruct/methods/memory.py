"""What the methods' points and systems need in memory, checked before they start."""

from __future__ import annotations

from ...errors import ReconstructionError
from ...estimate import available_memory

#: bytes per unknown squared of a dense ansatz system: the rows as Python
#: ints while they are built, and nmod_mat's words
DENSE_BYTES = 48
#: bytes the sparse method holds per value of a coefficient at a point of a
#: stage: a Python int (about 32 bytes) and its slot in the stage's rows, and
#: as much again in the points file's index of the points kept
SPARSE_BYTES = 80


def dense_refusal(unknowns: int, points: int) -> str | None:
    """Why a dense system of `unknowns` unknowns at `points` points does not
    fit in the memory free, or None."""
    need = DENSE_BYTES * points * unknowns
    free = available_memory()
    if free is None or need <= free:
        return None
    return ("the dense ansatz has %d unknowns: its system needs about %.1f GB, and %.1f GB are "
            "free; use the sparse method" % (unknowns, need / 1e9, free / 1e9))


def sparse_refusal(points: int, count: int, what: str) -> str | None:
    """Why `points` points of `count` coefficients each do not fit in the
    memory free (`what` names the stage or the run), or None."""
    need = SPARSE_BYTES * points * count
    free = available_memory()
    if free is None or need <= free:
        return None
    return ("%s: %d points of %d coefficients need about %.1f GB for their values, and %.1f GB "
            "are free" % (what, points, count, need / 1e9, free / 1e9))


def check_sparse_memory(points: int, count: int, what: str) -> None:
    """ReconstructionError, before any of them is reduced, where
    sparse_refusal refuses."""
    why = sparse_refusal(points, count, what)
    if why is not None:
        raise ReconstructionError(why)
