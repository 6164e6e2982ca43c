"""Formulas: a coefficient as a SymPy expression of d and the invariants, and its values modulo primes."""

from __future__ import annotations

import threading
from collections.abc import Mapping, Sequence
from fractions import Fraction
from typing import TYPE_CHECKING, Union

from ..errors import ReconstructionError
from ..families import parse_label
from .formula_reader import read_rational, values_at
from ..points import point_names, scaling
from ..rules import compile_rational, evaluate_terms

if TYPE_CHECKING:
    import sympy

    from .ansatz import Ansatz
    from ..families import Family
    from .methods.sparse_interpolation import Terms
    from ..rules import CompiledRational

#: a coefficient's monomials as the formulas read them: a dense ansatz, or a sparse one's terms
Monomials = Union["Ansatz", "Terms"]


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


#: the error of a check point where a formula's denominator vanishes
POLE = "the check point is a pole of a formula; use another seed"


def weight(label: str) -> int:
    """sum(a) of the integral "I(a1,...,an)"."""
    return sum(parse_label(label))


def symbols_of(family: Family) -> dict[str, sympy.Symbol]:
    """{name: sympy Symbol} for d and the family's invariants."""
    import sympy

    return {name: sympy.Symbol(name) for name in point_names(family)}


#: a formula with more terms than this is written expanded, as N/D: SymPy's
#: cancel and factor take minutes on polynomials of thousands of terms
FACTOR_TERMS = 400


def formula(family: Family, degree: int | Fraction, ansatz: Monomials,
            coefficients: Sequence[Fraction] | None) -> sympy.Expr:
    """The coefficient as a sympy expression of d and the invariants, from
    N/D in the reduced variables (d, x1/x0, x2/x0, ...) and the homogeneity
    degree in the invariants."""
    import sympy

    table = symbols_of(family)
    if coefficients is None:
        return sympy.Integer(0)
    scale = scaling(family)
    if scale is None:
        zs = [table["d"]]
        factor = sympy.Integer(1)
    else:
        x0 = table[scale.first]
        zs = [table["d"]] + [table[n] / x0 ** w for n, w in zip(scale.rest, scale.weights)]
        factor = x0 ** scale.power(degree)
    num_coeffs, den_coeffs = coefficients[:len(ansatz.num)], coefficients[len(ansatz.num):]
    if large(family, coefficients):
        return _expanded(table, scale, degree, (ansatz.num, num_coeffs),
                         (ansatz.den, den_coeffs))

    def poly(monos, coeffs):
        return sympy.Add(*[sympy.Rational(c.numerator, c.denominator)
                           * sympy.Mul(*[z ** e for z, e in zip(zs, mono)])
                           for mono, c in zip(monos, coeffs) if c])

    return sympy.factor(sympy.cancel(factor * poly(ansatz.num, num_coeffs)
                                     / poly(ansatz.den, den_coeffs)))


def _homogeneous(monos, coeffs, weights):
    """({exponents: coefficient}, top) of a polynomial in the reduced
    variables (d, x1/x0**w1, x2/x0**w2, ...) made homogeneous of degree
    `top` in the invariants, x0 of degree 1 and x of degree w: exponents of
    (d, x1, x2, ..., x0)."""
    def degree(m):
        return sum(e * w for e, w in zip(m[1:], weights))

    top = max(degree(m) for m, c in zip(monos, coeffs) if c)
    return {(m[0],) + tuple(m[1:]) + (top - degree(m),): c
            for m, c in zip(monos, coeffs) if c}, top


def _expanded(table, scale, degree, num, den):
    """x0^k N_h / D_h, N_h and D_h the numerator and denominator (each
    (monomials, rational coefficients) in the reduced variables) made
    homogeneous in the invariants, expanded, with no cancelling: they are
    coprime as the reconstruction finds them, and the check evaluates the
    formula as written."""
    import sympy

    x0 = table[scale.first]
    gens = [table["d"]] + [table[n] for n in scale.rest]
    parts = []
    for monos, coeffs in (num, den):
        terms, top = _homogeneous(monos, coeffs, scale.weights)
        terms = {e: sympy.Rational(c.numerator, c.denominator) for e, c in terms.items()}
        parts.append((sympy.Poly.from_dict(terms, *gens, x0).as_expr(), top))
    (n, n_top), (d, d_top) = parts
    return sympy.Mul(x0 ** (scale.power(degree) - n_top + d_top), n, sympy.Pow(d, -1))


def large(family: Family, coefficients: Sequence[Fraction] | None) -> bool:
    """Whether the formula of these rational coefficients is written expanded."""
    return (coefficients is not None and bool(family.invariants)
            and sum(1 for c in coefficients if c) > FACTOR_TERMS)


def written(family: Family, degree: int | Fraction, ansatz: Monomials,
            coefficients: Sequence[Fraction] | None, expr: sympy.Expr) -> str:
    """The text of the formula `expr` that formula() made from these
    arguments.  A large one is written straight from its terms, in the form
    _expanded gives it: SymPy takes seconds to print thousands of terms."""
    if not large(family, coefficients):
        return formula_text(expr)
    scale = scaling(family)
    assert scale is not None and coefficients is not None   # as large() found them
    order = ["d"] + list(scale.rest) + [scale.first]
    num_coeffs, den_coeffs = coefficients[:len(ansatz.num)], coefficients[len(ansatz.num):]
    (num, n_top), (den, d_top) = (_homogeneous(ansatz.num, num_coeffs, scale.weights),
                                  _homogeneous(ansatz.den, den_coeffs, scale.weights))
    power = scale.power(degree) - n_top + d_top
    head = "%s**%s*" % (scale.first, power) if power > 0 else ""
    tail = "%s**%s*" % (scale.first, -power) if power < 0 else ""
    return "%s(%s)/(%s(%s))" % (head, sum_text(num, order), tail, sum_text(den, order))


def sum_text(poly: Mapping[tuple[int, ...], Fraction], names: Sequence[str]) -> str:
    """A polynomial {exponents: Fraction} as text, highest degree first,
    its terms in parenthesised runs of SUM_RUN."""
    terms = []
    for e, c in sorted(poly.items(), key=lambda item: (-sum(item[0]), item[0])):
        factors = [n if k == 1 else "%s**%d" % (n, k) for n, k in zip(names, e) if k]
        number = [] if abs(c) == 1 and factors else [str(abs(c))]    # "3", "3/4"
        terms.append(("-" if c < 0 else "+", "*".join(number + factors)))
    runs = []
    for k in range(0, len(terms), SUM_RUN):
        run = terms[k:k + SUM_RUN]
        text = ("-" if run[0][0] == "-" else "") + run[0][1]
        text += "".join(" %s %s" % (sign, body) for sign, body in run[1:])
        runs.append(text)
    return runs[0] if len(runs) == 1 else " + ".join("(%s)" % r for r in runs)


#: terms of a sum written in one run of "+": Python's parser, which SymPy's
#: sympify uses, gives up on runs of a few thousand
SUM_RUN = 200


def formula_text(expr: sympy.Expr) -> str:
    """The text of a formula: SymPy's, with every sum of more than SUM_RUN
    terms written as a sum of parenthesised runs of SUM_RUN terms, so that
    sympy.sympify reads it back."""
    import sympy
    from sympy.printing.str import StrPrinter

    class Printer(StrPrinter):
        def _print_Add(self, expr, order=None):
            terms = list(expr.as_ordered_terms())
            if len(terms) <= SUM_RUN:
                return super()._print_Add(expr, order)
            runs = [sympy.Add(*terms[k:k + SUM_RUN]) for k in range(0, len(terms), SUM_RUN)]
            return " + ".join("(%s)" % super(Printer, self)._print_Add(r) for r in runs)

    return Printer().doprint(expr)


def compile_formula(text: str | sympy.Expr, family: Family) -> CompiledRational:
    """(numerator terms, denominator terms) of a formula (a string or sympy
    expression of d and the family's invariants) for evaluation modulo
    primes with evaluate_formula."""
    table = symbols_of(family)
    text = text if isinstance(text, str) else formula_text(text)
    fast = read_rational(text, list(table))
    if fast is not None:
        return fast
    import sympy

    expr = sympy.sympify(text, locals=table)
    unknown = expr.free_symbols - set(table.values())
    if unknown:
        raise ValueError("formula %s uses %s, not only %s" % (text, sorted(map(str, unknown)),
                                                              list(table)))
    return compile_rational(expr, list(table.values()))


def formula_values(text: str, family: Family,
                   points: Sequence[tuple[Sequence[int], int]]) -> list[int]:
    """The values of a formula's text at `points` ([(values of d and the
    invariants, prime)]), as written: a plain text is walked modulo each
    prime, any other is compiled through SymPy."""
    try:
        fast = values_at(text, point_names(family), points)
    except ZeroDivisionError:
        raise ReconstructionError(POLE) from None
    if fast is not None:
        return fast
    compiled = compile_formula(text, family)
    return [evaluate_formula(compiled, values, prime) for values, prime in points]


def evaluate_formula(compiled: CompiledRational, values: Sequence[int], prime: int) -> int:
    """The compiled formula at values ([d, invariants...]) modulo `prime`."""
    num, den = compiled
    dv = evaluate_terms(den, values, prime)
    if dv == 0:
        raise ReconstructionError(POLE)
    return evaluate_terms(num, values, prime) * pow(dv, -1, prime) % prime
