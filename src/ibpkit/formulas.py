"""Formulas: a coefficient as a SymPy expression of d and the invariants, and its values modulo primes."""

from __future__ import annotations

import threading

from .errors import ReconstructionError
from .families import parse_label
from .points import point_names
from .rules import compile_rational, evaluate_terms


def import_sympy_meanwhile() -> threading.Thread:
    """Starts importing SymPy in a thread, and returns it.  The import takes
    about 0.3 s of one core; a reconstruction needs SymPy only once its
    points are reduced, and the native solves of those points let go of the
    interpreter, so the import runs beside them.  An import that fails here
    fails again, and says why, where SymPy is first used."""
    def load():
        try:
            import sympy  # noqa: F401
        except Exception:
            pass

    thread = threading.Thread(target=load, name="import sympy")
    thread.start()
    return thread


def weight(label: str) -> int:
    """sum(a) of the integral "I(a1,...,an)"."""
    return sum(parse_label(label))


def symbols_of(family):
    """{name: sympy Symbol} for d and the family's invariants."""
    import sympy

    return {name: sympy.Symbol(name) for name in point_names(family)}


def formula(family, degree, ansatz, coefficients):
    """The coefficient as a sympy expression of d and the invariants, from
    N/D in the reduced variables (d, x1/x0, x2/x0, ...) and the homogeneity
    degree in the invariants."""
    import sympy

    table = symbols_of(family)
    names = point_names(family)
    if coefficients is None:
        return sympy.Integer(0)
    if not family.invariants:
        zs = [table["d"]]
        scale = sympy.Integer(1)
    else:
        x0 = table[names[1]]
        zs = [table["d"]] + [table[n] / x0 for n in names[2:]]
        scale = x0 ** degree
    num_coeffs, den_coeffs = coefficients[:len(ansatz.num)], coefficients[len(ansatz.num):]

    def poly(monos, coeffs):
        return sympy.Add(*[sympy.Rational(c.numerator, c.denominator)
                           * sympy.Mul(*[z ** e for z, e in zip(zs, mono)])
                           for mono, c in zip(monos, coeffs) if c])

    return sympy.factor(sympy.cancel(scale * poly(ansatz.num, num_coeffs)
                                     / poly(ansatz.den, den_coeffs)))


def compile_formula(text, family) -> tuple:
    """(numerator terms, denominator terms) of a formula (a string or sympy
    expression of d and the family's invariants) for evaluation modulo
    primes with evaluate_formula."""
    import sympy

    table = symbols_of(family)
    expr = sympy.sympify(str(text), locals=table)
    unknown = expr.free_symbols - set(table.values())
    if unknown:
        raise ValueError("formula %s uses %s, not only %s" % (text, sorted(map(str, unknown)),
                                                              list(table)))
    return compile_rational(expr, list(table.values()))


def evaluate_formula(compiled: tuple, values: list[int], prime: int) -> int:
    """The compiled formula at values ([d, invariants...]) modulo `prime`."""
    num, den = compiled
    dv = evaluate_terms(den, values, prime)
    if dv == 0:
        raise ReconstructionError("the check point is a pole of a formula; use another seed")
    return evaluate_terms(num, values, prime) * pow(dv, -1, prime) % prime
