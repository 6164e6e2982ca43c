"""Formulas: a coefficient as a SymPy expression of d and the invariants, and its values modulo primes."""

from __future__ import annotations

import math
import threading
from collections.abc import Iterator, Mapping, Sequence
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Union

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


#: what formula() takes: (family, degree, monomials, rational coefficients or None)
FormulaArguments = tuple["Family", Union[int, Fraction], Monomials, Union[Sequence[Fraction], None]]


class Formulas(Mapping[str, Any]):
    """One target's formulas, {master label: sympy expression}, each made
    by formula() when it is first read: a reconstruction writes its texts
    without SymPy (written), and a caller that reads only the texts never
    imports it."""

    def __init__(self, arguments: dict[str, FormulaArguments]):
        self._arguments = arguments
        self._made: dict[str, Any] = {}

    def __getitem__(self, master: str) -> Any:
        if master not in self._made:
            self._made[master] = formula(*self._arguments[master])
        return self._made[master]

    def __iter__(self) -> Iterator[str]:
        return iter(self._arguments)

    def __len__(self) -> int:
        return len(self._arguments)

    def __repr__(self) -> str:
        return repr(dict(self))


def large(family: Family, coefficients: Sequence[Fraction] | None) -> bool:
    """Whether the formula of these rational coefficients is written expanded."""
    return (coefficients is not None and bool(family.invariants)
            and sum(1 for c in coefficients if c) > FACTOR_TERMS)


def written(family: Family, degree: int | Fraction, ansatz: Monomials,
            coefficients: Sequence[Fraction] | None, expr: sympy.Expr | None = None) -> str:
    """The text of the formula that formula() makes from these arguments
    (`expr`, where it is made already).  A small one is factored by FLINT
    and written as SymPy prints formula()'s expression (factored_text),
    without SymPy; a large one is written straight from its terms, in the
    form _expanded gives it: SymPy takes seconds to print thousands of
    terms."""
    if not large(family, coefficients):
        # a degree that is no integer (an expression of odd mass dimension)
        # leaves a root of x0, which SymPy writes
        text = (factored_text(family, degree, ansatz, coefficients)
                if isinstance(degree, int) else None)
        if text is not None:
            return text
        return formula_text(formula(family, degree, ansatz, coefficients) if expr is None
                            else expr)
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
    return _runs_text(sorted(poly.items(), key=lambda item: (-sum(item[0]), item[0])), names)


def _runs_text(terms: Sequence[tuple[tuple[int, ...], Fraction | int]],
               names: Sequence[str]) -> str:
    """The terms [(exponents, coefficient)], in their order, as a sum in
    parenthesised runs of SUM_RUN terms: "3*d**2*s - t/2"."""
    signed = []
    for e, c in terms:
        factors = [n if k == 1 else "%s**%d" % (n, k) for n, k in zip(names, e) if k]
        number = [] if abs(c) == 1 and factors else [str(abs(c))]    # "3", "3/4"
        signed.append(("-" if c < 0 else "+", "*".join(number + factors)))
    runs = []
    for k in range(0, len(signed), SUM_RUN):
        run = signed[k:k + SUM_RUN]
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


# ---------------------------------------------------------------------------
# small formulas factored by FLINT and written as SymPy prints them
#
# formula() cancels and factors with SymPy, which costs about 40 ms a formula
# and an import of 0.4 s.  The factors of N/D are unique, so FLINT's factors
# give the same expression; the functions below print it in SymPy's order:
# its factors sorted by SymPy's sort key (numbers, then symbols by name, then
# sums by their number of terms and their terms), each sum's terms in
# descending lexicographic order of the variables sorted by name, which is
# how SymPy's str printer orders them.

#: SymPy's class keys of the expressions a factored formula holds
_NUMBER, _SYMBOL, _MUL, _ADD = (1, 0, "Number"), (2, 0, "Symbol"), (3, 0, "Mul"), (3, 1, "Add")

#: a polynomial with integer coefficients: {exponents of the names sorted: coefficient}
IntegerPolynomial = dict[tuple[int, ...], int]


def factored_text(family: Family, degree: int, ansatz: Monomials,
                  coefficients: Sequence[Fraction] | None) -> str | None:
    """The text of formula()'s expression for these arguments: N/D made
    homogeneous in the invariants (as _expanded does), the common factors
    of N and D cancelled and both factored over the integers by FLINT, and
    written in the order SymPy's printer gives.  None where the power of
    the first invariant is fractional (SymPy writes those)."""
    if coefficients is None:
        return "0"
    n = len(ansatz.num)
    num = [(m, c) for m, c in zip(ansatz.num, coefficients[:n]) if c]
    den = [(m, c) for m, c in zip(ansatz.den, coefficients[n:]) if c]
    if not num:
        return "0"
    if not den:
        return None
    scale = scaling(family)
    if scale is None:
        names, power = ["d"], 0
        num_terms = {m: c for m, c in num}
        den_terms = {m: c for m, c in den}
    else:
        whole = scale.power(degree)
        if not isinstance(whole, int):
            return None
        names = ["d"] + list(scale.rest) + [scale.first]
        (num_terms, n_top), (den_terms, d_top) = (
            _homogeneous([m for m, _ in num], [c for _, c in num], scale.weights),
            _homogeneous([m for m, _ in den], [c for _, c in den], scale.weights))
        power = whole - n_top + d_top
    # FLINT factors in SymPy's order of generators, which fixes the factors'
    # signs; the factors are written in the names' alphabetical order
    gens = sorted(range(len(names)), key=lambda i: _generator_key(names[i]))
    sorted_names = sorted(names)
    back = [gens.index(names.index(name)) for name in sorted_names]

    def placed(terms: dict) -> dict[tuple[int, ...], Fraction]:
        return {tuple(e[i] for i in gens): Fraction(c) for e, c in terms.items()}

    constant, factors = _factor_ratio(placed(num_terms), placed(den_terms), len(names), back)
    if power:
        x0 = ((tuple(int(name == names[-1]) for name in sorted_names), 1),)
        factors[x0] = factors.get(x0, 0) + power
    return mul_text(constant, [(_term_list(dict(k)), e) for k, e in factors.items() if e],
                    sorted_names)


#: SymPy's order of the generators of a polynomial, by the letter a name starts with
_LETTER_ORDER = {letter: rank for rank, letter in enumerate("xyzpqrstuvwabcdefghijklmno")}


def _generator_key(name: str) -> tuple[int, str, int]:
    """The key by which SymPy orders the generators of the polynomials it
    factors (sympy.polys.polyutils._sort_gens): a name of one letter and
    digits by the letter, x, y, z first, then p to w, then a to o; any
    other name after them; then by the name and its digits' number."""
    stem = name.rstrip("0123456789")
    digits = name[len(stem):]
    rank = _LETTER_ORDER.get(stem, len(_LETTER_ORDER))
    return (rank, stem, int(digits) if digits else 0)


def _factor_ratio(num: dict[tuple[int, ...], Fraction], den: dict[tuple[int, ...], Fraction],
                  nvars: int, back: Sequence[int]) -> tuple[Fraction, dict]:
    """(constant, {factor: exponent}) of num/den (exponents in the order of
    the generators), the factors primitive with a positive leading
    coefficient in lexicographic order, each written as the sorted tuple of
    its (exponents, integer coefficient) items with the exponents in the
    order `back` gives (exponent k taken from position back[k]); a factor
    of both is cancelled."""
    from flint import fmpz_mpoly_ctx

    ctx = fmpz_mpoly_ctx.get(tuple("x%d" % i for i in range(nvars)), "lex")
    constant = Fraction(1)
    factors: dict[tuple, int] = {}
    for terms, sign in ((num, 1), (den, -1)):
        scale = 1
        for c in terms.values():
            scale = scale * c.denominator // math.gcd(scale, c.denominator)
        poly = ctx.from_dict({e: int(c * scale) for e, c in terms.items()})
        content, parts = poly.factor()
        ratio = Fraction(int(content), scale)
        constant *= ratio if sign > 0 else 1 / ratio
        for part, exponent in parts:
            key = tuple(sorted((tuple(int(e[i]) for i in back), int(c))
                               for e, c in part.to_dict().items()))
            factors[key] = factors.get(key, 0) + sign * int(exponent)
    return constant, factors


def _term_list(poly: dict) -> list[tuple[tuple[int, ...], int]]:
    """A polynomial's terms in the order SymPy prints them: descending
    lexicographic order of the exponents (of the names sorted)."""
    return sorted(poly.items(), key=lambda item: item[0], reverse=True)


def _number_key(n: int | Fraction) -> tuple:
    return (_NUMBER, (0, ()), (), n)


def _term_key(exponents: tuple[int, ...], coefficient: int, names: Sequence[str]) -> tuple:
    """SymPy's sort key of the term coefficient * prod name**exponent."""
    powers = [(name, e) for name, e in zip(names, exponents) if e]
    if not powers:
        return _number_key(coefficient)
    if len(powers) == 1:
        name, e = powers[0]
        return (_SYMBOL, (1, (name,)), _number_key(e), coefficient)
    inner = tuple((_SYMBOL, (1, (name,)), _number_key(e), 1) for name, e in powers)
    return (_MUL, (len(inner), inner), _number_key(1), coefficient)


def _factor_key(terms: list[tuple[tuple[int, ...], int]], exponent: int,
                names: Sequence[str]) -> tuple:
    """SymPy's sort key of factor**exponent, the factor a variable or a sum."""
    if len(terms) == 1:
        (e, _), = terms
        return (_SYMBOL, (1, (names[e.index(1)],)), _number_key(exponent), 1)
    keys = tuple(_term_key(e, c, names) for e, c in terms)
    return (_ADD, (len(keys), keys), _number_key(exponent), 1)


def _sum_text(terms: list[tuple[tuple[int, ...], int]], names: Sequence[str]) -> str:
    """A sum of integer terms as SymPy's str printer writes it, in runs of
    SUM_RUN terms as formula_text writes a long sum."""
    return _runs_text(terms, names)


def mul_text(constant: Fraction, factors: Sequence[tuple[list[tuple[tuple[int, ...], int]], int]],
             names: Sequence[str]) -> str:
    """constant * prod factor**exponent (factors as term lists, each a
    variable or a primitive sum, exponents non-zero) as SymPy's str printer
    writes the product."""
    if constant == 0:
        return "0"
    ordered = sorted(factors, key=lambda fe: _factor_key(fe[0], fe[1], names))

    def base(terms: list[tuple[tuple[int, ...], int]], bare: bool = False) -> str:
        if len(terms) == 1:
            return _sum_text(terms, names)
        text = _sum_text(terms, names)
        return text if bare else "(%s)" % text

    def power(terms: list[tuple[tuple[int, ...], int]], exponent: int) -> str:
        return base(terms) + ("" if exponent == 1 else "**%d" % exponent)

    if not ordered:
        return str(constant)
    if constant == 1 and len(ordered) == 1:
        # a power alone: SymPy prints Pow, not Mul
        terms, exponent = ordered[0]
        if exponent == 1:
            return base(terms, bare=True)
        if exponent == -1:
            return "1/" + base(terms)
        if exponent < 0:
            return "%s**(%d)" % (base(terms), exponent)
        return power(terms, exponent)
    sign = "-" if constant < 0 else ""
    constant = abs(constant)
    above = [str(constant.numerator)] if constant.numerator != 1 else []
    below = [str(constant.denominator)] if constant.denominator != 1 else []
    above += [power(t, e) for t, e in ordered if e > 0]
    below += [power(t, -e) for t, e in ordered if e < 0]
    text = sign + "*".join(above or ["1"])
    if not below:
        return text
    return text + "/" + (below[0] if len(below) == 1 else "(%s)" % "*".join(below))
