"""The reconstruction's methods, peers behind one interface (base.Method), and the choice between them.

Each method is a module of its own; METHODS, the registry, names them for
the choice, the validation of a method's name, the command's help and the
tests.  A new method is one module with a Method subclass and one entry
here.  "auto" takes, among the methods that fit in memory, the one whose
prime costs the fewest points (the first listed on a tie), before its
first point.
"""

from __future__ import annotations

from typing import Sequence

from ...errors import ReconstructionError
from ..ansatz import Degrees
from .base import Method
from .dense_ansatz import DenseAnsatz
from .memory import check_sparse_memory
from .sparse_interpolation import SparseInterpolation

#: the methods by name, in the order "auto" prefers them on a tie
METHODS: dict[str, type[Method]] = {m.name: m for m in (DenseAnsatz, SparseInterpolation)}
#: what a caller may ask for
CHOICES = ("auto",) + tuple(METHODS)

__all__ = ["METHODS", "CHOICES", "Method", "check_method", "choose", "choose_method",
           "describe_degrees", "check_sparse_memory"]


def check_method(method: object) -> str:
    """`method` itself if it names a method or "auto"; ValueError otherwise."""
    if method not in CHOICES:
        raise ValueError("method must be %s or %s, not %r"
                         % (", ".join(CHOICES[:-1]), CHOICES[-1], method))
    return str(method)


def choose(degrees: Sequence[Degrees], method: str, nvars: int) -> type[Method]:
    """The method class for the probed degrees: `method` itself, refused
    (ReconstructionError) where it cannot fit; or for "auto" the cheapest of
    those that fit, where none does the last one's refusal."""
    check_method(method)
    if method != "auto":
        chosen = METHODS[method]
        why = chosen.refusal(degrees, nvars)
        if why is not None:
            raise ReconstructionError(why)
        return chosen
    ranked = sorted(METHODS.values(), key=lambda m: m.cost(degrees, nvars))
    refusals = [(m, m.refusal(degrees, nvars)) for m in ranked]
    for m, why in refusals:
        if why is None:
            return m
    raise ReconstructionError(refusals[-1][1])


def choose_method(degrees: Sequence[Degrees], method: str, nvars: int) -> str:
    """The name of the method choose() takes."""
    return choose(degrees, method, nvars).name


def describe_degrees(degrees: Sequence[Degrees], nvars: int, chosen: str) -> str:
    """One line: the largest degrees found and what each method will cost."""
    live = [d for d in degrees if not d.zero]
    return ("degrees: %d coefficient(s), %d zero; numerators up to %d, denominators up to %d "
            "in all variables; %s: %s"
            % (len(degrees), len(degrees) - len(live),
               max((d.num_total for d in live), default=0),
               max((d.den_total for d in live), default=0),
               ", ".join(m.cost_text(degrees, nvars) for m in METHODS.values()), chosen))
