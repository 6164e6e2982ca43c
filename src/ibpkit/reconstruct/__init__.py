"""The reconstruction: a run's reduction coefficients as exact rational functions of d and the invariants.

The modules, from the bottom up:

    rationals       residues to rational numbers: CRT, rational reconstruction
    thiele          Thiele's continued fraction along a line (the degree probes)
    formula_reader  formula texts read and evaluated without SymPy
    formulas        rational coefficients written as formulas, and their values
    candidates      the irreducible factors a denominator may have
    line_factors    a univariate denominator split into those factors
    sparse          Zippel's polynomials and rational functions with their denominators
    factor_guess    denominators guessed from the candidate factors
    ansatz          the dense ansatz of a coefficient under its degree bounds
    methods         the methods (dense, sparse) behind one interface, and the choice
    driver          reconstruct(): the probes, the primes, the check

The method, its steps and its output are told in docs/formulas.md.  The
driver's names are read from it when first asked for, so that the modules
below it can be imported alone (the family's symmetries use rationals).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ..errors import CheckFailed, ReconstructionError
    from .driver import Reconstruction, check, reconstruct, settle_primes

__all__ = ["reconstruct", "Reconstruction", "ReconstructionError", "CheckFailed", "check",
           "settle_primes"]


def __getattr__(name: str) -> Any:
    if name in __all__:
        from . import driver

        return getattr(driver, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
