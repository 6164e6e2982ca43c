"""The family's rules compiled for the native generator, one prime at a time.

rules.derive makes every identity a list of terms c(a) * I(a + shift) whose coefficient
c(a) = form_0 + sum_j a_j * form_(j+1) is linear in the seed a, every form
entry a ratio of two polynomials in d and the invariants with rational
coefficients.  Here each distinct polynomial is listed once, its rational
coefficients taken modulo a prime, for ibpkit._native.CompiledRules: a point
then evaluates the forms and every chosen equation's coefficients natively,
with no Python integers and no NumPy pass per term (see
systems.SelectedEquations.rule_terms for which rule term makes which term).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _native
from .points import point_names

if TYPE_CHECKING:
    from .families import Family
    from .systems import SelectedEquations


def compile_rules(family: Family, prime: int) -> _native.CompiledRules:
    """The rules of `family` as an ibpkit._native.CompiledRules modulo
    `prime`, made once per process, family definition and prime.
    ValueError when the prime divides a denominator of the rules' rational
    numbers, as rules.evaluate_rules says it."""
    held = family.derived.compiled.get(prime)
    if held is not None:
        return held
    rules = family.rules()
    polynomials: dict[tuple, int] = {}
    starts, exponents, coeffs = [0], [], []

    def number(terms):
        """The number of the polynomial with these terms, listed once."""
        found = polynomials.get(terms)
        if found is None:
            for monomial, (num, den) in terms:
                if den % prime == 0:
                    raise ValueError("the prime %d divides a denominator of the identities' "
                                     "coefficients" % prime)
                coeffs.append(num * pow(den, -1, prime) % prime)
                exponents.extend(monomial)
            starts.append(len(coeffs))
            found = polynomials[terms] = len(starts) - 2
        return found

    numerators, denominators = [], []
    for _, terms in rules.compiled:
        for _, form in terms:
            for num, den in form:
                if not num:
                    numerators.append(-1)
                    denominators.append(-1)
                    continue
                denominators.append(number(tuple(den)))
                numerators.append(number(tuple(num)))
    compiled = _native.CompiledRules(
        prime, rules.ngens, np.array(starts, dtype=np.uint32),
        np.array(exponents, dtype=np.uint32), np.array(coeffs, dtype=np.uint64), family.n + 1,
        np.array(numerators, dtype=np.int32), np.array(denominators, dtype=np.int32))
    family.derived.compiled[prime] = compiled
    return compiled


def point_array(family: Family, values: Mapping[str, int]) -> NDArray[np.uint64]:
    """The values of a point ({"d": residue, invariant: residue, ...}) as
    the array CompiledRules evaluates: d, then the invariants."""
    return np.array([values[name] for name in point_names(family)], dtype=np.uint64)


def selected_system(layout: SelectedEquations, pivots: ArrayLike = (),
                    targets: ArrayLike = ()) -> _native.SelectedSystem | None:
    """The native form of a systems.SelectedEquations, with the columns
    that are its pivots at a generic point and the columns whose fully
    reduced rows SelectedSystem.solve gives; None for equations that hold
    relations of found sector maps (layout.rule_terms is None)."""
    if layout.rule_terms is None:
        return None
    return _native.SelectedSystem(layout.ptr, layout.idx, layout.rule_terms, layout.seeds.astype(np.int8),
                                  len(layout.integrals), np.asarray(pivots, dtype=np.int32),
                                  np.asarray(targets, dtype=np.int32))


def coefficients(layout: SelectedEquations, system: _native.SelectedSystem,
                 values: Mapping[str, int], prime: int) -> NDArray[np.uint64]:
    """Every term's coefficient of the equations of `layout` (a
    SelectedEquations) at `values` modulo `prime`, natively: what
    layout.values(values, prime)[1] gives, as uint64."""
    return system.coefficients(compile_rules(layout.family, prime), point_array(layout.family, values))
