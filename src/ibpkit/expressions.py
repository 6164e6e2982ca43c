"""Expressions: linear combinations of a family's integrals with rational coefficients in d and the invariants.

An expression is a target like an integral: "amp = (d-4)*s*I(1,1,1,1) +
t^2/(s+t)*I(2,1,1,0)".  Its coefficients are rational functions of d,
eps = (4 - d)/2 and the family's invariants; its integrals are written
I(a1,...,an).  At a point, each coefficient is evaluated modulo the prime and
the integrals' reduced rows are combined there (combine): a point costs what
its integrals' reduction costs, and a reconstruction finds one function per
expression and master instead of one per integral and master.

Homogeneity: a reconstruction sets one invariant to 1 and restores it from
the mass dimension of each coefficient (ibpkit.points.Scaling).  A term
c(x) I(a) of an expression has the dimension of c plus that of I(a); where
every term's is the same, the expression has one weight (weight): the sum
of indices an integral of that dimension would have.  An expression whose
terms differ in dimension is split into parts of one dimension each
(parts), each reconstructed as an expression of its own and added back
exactly.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Sequence

from .families import label
from .points import point_names
from .rules import CompiledRational, compile_rational, evaluate_terms

if TYPE_CHECKING:
    import sympy

    from .families import Family

#: an integral inside an expression's text
INTEGRAL = re.compile(r"\bI\(\s*(-?\d+(?:\s*,\s*-?\d+)*)\s*\)")
#: what an expression is made of once its integrals are replaced: integers,
#: names, the operators + - * / ^ ** and parentheses
_ARITHMETIC = re.compile(r"(?:\d+|[A-Za-z_][A-Za-z0-9_]*|\*\*|[-+*/^()]|\s+)*")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
#: a name an expression may be given: a letter, then letters and digits
NAME = re.compile(r"[A-Za-z][A-Za-z0-9]*")
#: the name of eps = (4 - d)/2 in expressions
EPS = "eps"


@dataclass(frozen=True)
class ExpressionItem:
    """An expression as read from a target list, before its family is known:
    its name (None when not named) and its text."""

    name: str | None
    text: str
    where: str = field(default="", compare=False)

    def __str__(self) -> str:
        return self.text if self.name is None else "%s = %s" % (self.name, self.text)


@dataclass(frozen=True)
class Expression:
    """A checked expression of one family: its name, its text as given, and
    its terms (exponents, coefficient) with each coefficient as the text of
    a rational function of d and the invariants (eps written out) and in
    the compiled form that evaluates it modulo any prime."""

    name: str
    text: str
    terms: tuple[tuple[tuple[int, ...], str], ...]
    compiled: tuple[CompiledRational, ...]

    @property
    def integrals(self) -> tuple[tuple[int, ...], ...]:
        return tuple(a for a, _ in self.terms)

    def values(self, point: Sequence[int], prime: int) -> list[int]:
        """The coefficients modulo `prime` at `point` (d, then the
        invariants); ValueError naming the expression at a pole."""
        out = []
        for (a, _), (num, den) in zip(self.terms, self.compiled):
            dv = evaluate_terms(den, point, prime)
            if dv == 0:
                raise ValueError("expression %s: the coefficient of %s has a pole at this point"
                                 % (self.name, label(a)))
            out.append(evaluate_terms(num, point, prime) * pow(dv, -1, prime) % prime)
        return out


_SECTOR = re.compile(r"sector\{[^}]*\}(?::[a-z]=\d+)*")
_TUPLE = re.compile(r"-?\d+(?:,-?\d+)*")


def looks_like_expression(text: str) -> bool:
    """Whether a line or ';'-separated part of a target list is one
    expression rather than integrals, sectors and files: once those are
    taken out, an operator or an '=' remains."""
    rest = _SECTOR.sub(" ", INTEGRAL.sub(" ", text))
    tokens = [t for t in rest.split() if not t.startswith("@")]
    return (any(re.search(r"[=+*/^]", t) for t in tokens)
            or any("-" in t and not _TUPLE.fullmatch(t) for t in tokens))


def read_item(text: str, where: str = "") -> ExpressionItem:
    """The ExpressionItem of "name = ..." or of a bare combination; `where`
    says where it was read (a file and line), for the errors."""
    name, eq, rest = text.partition("=")
    if eq and NAME.fullmatch(name.strip()):
        return ExpressionItem(name.strip(), rest.strip(), where)
    if eq:
        raise ValueError("%scannot read the expression %r: its name %r is no name (a letter, "
                         "then letters and digits)" % (where + " " if where else "", text,
                                                       name.strip()))
    return ExpressionItem(None, text.strip(), where)


def _symbols(family: Family) -> dict[str, Any]:
    import sympy

    table = {name: sympy.Symbol(name) for name in point_names(family)}
    table.setdefault(EPS, sympy.Symbol(EPS))
    return table


def parse(item: ExpressionItem, family: Family, name: str) -> Expression:
    """The checked Expression of `item` in `family`, named `name` (the
    item's own name, or one given to it); ValueError naming the item and
    what is wrong: text that does not parse, a symbol that is not d, eps or
    an invariant, an integral that is no integral of the family, a term
    without an integral or one not linear in its integrals, a coefficient
    with a pole at every point."""
    import sympy

    where = "%sexpression %s" % (item.where + " " if item.where else "",
                                 item.name if item.name is not None else repr(item.text))
    integrals: list[tuple[int, ...]] = []

    def placeholder(match: re.Match[str]) -> str:
        a = tuple(int(x) for x in match.group(1).split(","))
        if a not in integrals:
            integrals.append(a)
        return " _I%d " % integrals.index(a)

    body = INTEGRAL.sub(placeholder, item.text)
    if not integrals:
        raise ValueError("%s holds no integral I(a1,...,an)" % where)
    for a in integrals:
        if len(a) != family.n:
            raise ValueError("%s: %s is no integral of %s, whose integrals have %d indices"
                             % (where, label(a), family.name, family.n))
        if any(x > 0 for x in a[family.nprop:]):
            raise ValueError("%s: %s gives an irreducible numerator a positive power"
                             % (where, label(a)))
    table = _symbols(family)
    allowed = set(table) | {"_I%d" % k for k in range(len(integrals))}
    unknown = sorted(set(_NAME.findall(body)) - allowed)
    if unknown:
        raise ValueError("%s uses %s, which is not d, eps or an invariant of %s (%s)"
                         % (where, ", ".join(unknown), family.name,
                            ", ".join(family.invariants) or "none"))
    if not _ARITHMETIC.fullmatch(body):
        raise ValueError("cannot parse %s: write integers, d, eps, the invariants and I(...) "
                         "with + - * / ^ and parentheses" % where)
    slots = [sympy.Symbol("_I%d" % k) for k in range(len(integrals))]
    table.update({str(x): x for x in slots})
    try:
        expr = sympy.sympify(body.replace("^", "**"), locals=table)
    except (sympy.SympifyError, SyntaxError, TypeError, ValueError, ZeroDivisionError):
        raise ValueError("cannot parse %s: %r" % (where, item.text)) from None
    if not isinstance(expr, sympy.Expr) or expr.has(sympy.zoo, sympy.nan, sympy.oo):
        raise ValueError("%s has a coefficient with a pole at every point (a division by zero)"
                         % where)
    d, eps = table["d"], table[EPS]
    coefficients = [sympy.diff(expr, x) for x in slots]
    if any(c.free_symbols & set(slots) for c in coefficients) or \
            sympy.cancel(expr - sum(c * x for c, x in zip(coefficients, slots))) != 0:
        raise ValueError("%s is not a linear combination of integrals: every term needs one "
                         "integral, as a factor" % where)
    gens = [table[n] for n in point_names(family)]
    terms, compiled = [], []
    for a, c in zip(integrals, coefficients):
        c = sympy.factor(sympy.cancel(c.subs(eps, (4 - d) / 2)))
        if c.has(sympy.zoo, sympy.nan, sympy.oo) or sympy.fraction(sympy.together(c))[1] == 0:
            raise ValueError("%s: the coefficient of %s has a pole at every point"
                             % (where, label(a)))
        if c == 0:
            continue
        terms.append((a, str(c)))
        compiled.append(compile_rational(c, gens))
    return Expression(name, item.text, tuple(terms), tuple(compiled))


def compile_one(family: Family) -> CompiledRational:
    """The coefficient 1, compiled."""
    zero = (0,) * len(point_names(family))
    return [(zero, (1, 1))], [(zero, (1, 1))]


def combine(expressions: Sequence[Expression], family: Family, values: dict[str, int],
            reductions: dict[str, list[int]], prime: int) -> dict[str, list[int]]:
    """{expression name: coefficients on the masters} modulo `prime` at the
    point `values`, from the reductions of their integrals ({label:
    coefficients}) and their coefficients evaluated there."""
    point = [values[name] % prime for name in point_names(family)]
    count = len(next(iter(reductions.values()))) if reductions else 0
    out = {}
    for e in expressions:
        row = [0] * count
        for a, c in zip(e.integrals, e.values(point, prime)):
            if c:
                for k, v in enumerate(reductions[label(a)]):
                    if v:
                        row[k] = (row[k] + c * v) % prime
        out[e.name] = row
    return out


def dimensions(family: Family) -> dict[str, int]:
    """{invariant: its mass dimension}, 2 where not given."""
    dims = family.dimensions or {}
    return {x: dims.get(x, 2) for x in family.invariants}


def _components(poly: sympy.Expr, family: Family) -> dict[int, sympy.Expr]:
    """{mass dimension: part} of a polynomial in the invariants (d a
    coefficient), split into parts of one dimension each."""
    import sympy

    table = _symbols(family)
    invs = [table[x] for x in family.invariants]
    dims = dimensions(family)
    if not invs:
        return {0: poly}
    out: dict[int, sympy.Expr] = {}
    for monom, coeff in sympy.Poly(sympy.expand(poly), *invs).terms():
        dim = sum(e * dims[x] for e, x in zip(monom, family.invariants))
        term = coeff * sympy.Mul(*[x ** e for x, e in zip(invs, monom)])
        out[dim] = out.get(dim, sympy.Integer(0)) + term
    return out


def _weight_of(a: tuple[int, ...], dim: int) -> Fraction:
    """The weight of a term c I(a) with c of mass dimension `dim`: the sum
    of indices of an integral of the term's dimension."""
    return sum(a) - Fraction(dim, 2)


def weight(expression: Expression, family: Family) -> Fraction | None:
    """The expression's weight: every term c I(a) of it has the mass
    dimension of an integral whose indices sum to it; None where the terms
    differ (or a coefficient is no homogeneous function)."""
    import sympy

    table = _symbols(family)
    found: set[Fraction] = set()
    for a, text in expression.terms:
        num, den = sympy.fraction(sympy.together(sympy.sympify(text, locals=table)))
        parts = [_components(num, family), _components(den, family)]
        if len(parts[0]) != 1 or len(parts[1]) != 1:
            return None
        found.add(_weight_of(a, next(iter(parts[0])) - next(iter(parts[1]))))
    if len(found) > 1:
        return None
    return found.pop() if found else Fraction(0)


def parts(expression: Expression, family: Family) -> list[tuple[str, Expression]]:
    """[(factor, part)]: the expression as sum(factor * part), each part an
    Expression of one weight and each factor the text of a rational function
    that the reconstruction multiplies in exactly.  A term c = N/D I(a)
    with D of one dimension goes into the parts of N's dimensions (factor
    1); one whose D is of several dimensions into parts of factor 1/D."""
    import sympy

    table = _symbols(family)
    gens = [table[n] for n in point_names(family)]
    groups: dict[tuple[str, Fraction], list[tuple[tuple[int, ...], sympy.Expr]]] = {}
    for a, text in expression.terms:
        num, den = sympy.fraction(sympy.together(sympy.sympify(text, locals=table)))
        den_parts = _components(den, family)
        if len(den_parts) == 1:
            factor, den_dim, under = "1", next(iter(den_parts)), den
        else:
            factor, den_dim, under = str(1 / den), 0, sympy.Integer(1)
        for dim, part in _components(num, family).items():
            groups.setdefault((factor, _weight_of(a, dim - den_dim)), []).append(
                (a, part / under))
    out = []
    for k, ((factor, _), terms) in enumerate(sorted(groups.items(), key=lambda g: str(g[0]))):
        merged: dict[tuple[int, ...], sympy.Expr] = {}
        for a, c in terms:
            merged[a] = merged.get(a, sympy.Integer(0)) + c
        kept = [(a, sympy.factor(sympy.cancel(c))) for a, c in merged.items()]
        kept = [(a, c) for a, c in kept if c != 0]
        text = " + ".join("(%s)*%s" % (c, label(a)) for a, c in kept)
        out.append((factor, Expression("%s_part%d" % (expression.name, k + 1), text,
                                       tuple((a, str(c)) for a, c in kept),
                                       tuple(compile_rational(c, gens) for _, c in kept))))
    return out
