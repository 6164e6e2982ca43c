"""Reconstructed reductions written as JSON, Mathematica replacement rules or FORM id statements.

All four hold the same reductions, target by target:

    json      the reconstruction's JSON object (masters, variables, reductions
              as {target: {master: "expression"}}, and how it was found),
              integrals labelled I(a1,...,an);
    m         a Mathematica list of rules, one per target,
                  {box[1,2,1] -> (c1)*box[1,1,1] + (c2)*box[1,0,1], ...}
              read with rules = Get["box.m"] and applied with expr /. rules;
    form      FORM declarations, then the id statements in a procedure:
                  CFunction box;
                  Symbols d, s, t;
                  #procedure reducebox()
                  id box(1,2,1) = (c1)*box(1,1,1) + (c2)*box(1,0,1);
                  #endprocedure
              a program #includes the file at its top and #calls reducebox
              after its Local expression;
    form-rat  the same, each coefficient written rat(numerator, denominator)
              under PolyRatFun rat, so that FORM keeps it as one normalised
              rational function instead of terms with 1/(...) denominators,
              which id statements cannot reach.

The integrals' head in the m and FORM outputs is not I (Mathematica's
imaginary unit) but the family's name made into a symbol (`default_head`),
or a head of the caller's choice (`head_problem` says what is refused).  A
target without masters (an integral of a zero sector) is 0.  Powers are
written with ^, as Mathematica and FORM read them.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Mapping, Sequence
from fractions import Fraction
from pathlib import PurePath
from typing import Any

FORMATS = ("json", "m", "form", "form-rat")

#: the formats that write integrals with a head of their own
HEADED = ("m", "form", "form-rat")

#: the function that holds a coefficient in the form-rat output
RAT = "rat"

#: Mathematica's built-in symbols that a head or a variable could plausibly
#: be named: the one-letter ones (I the imaginary unit, E Euler's number, N
#: numerical value, D derivative, C a constant of integration, O the order of
#: a series, K a summation variable) and common functions and constants.
#: Every built-in begins with a capital letter, so a name that begins with a
#: small letter never clashes with one.
MATHEMATICA_BUILTINS = frozenset("""
    C D E I K N O
    Abs All Apart Beta Catalan Coefficient Complex ComplexInfinity Cos Degree
    Denominator Derivative Det Dot EulerGamma Exp Expand Factor False Function
    Gamma GoldenRatio Head Hold Im Indeterminate Infinity Integer Integrate
    Length Limit List Log Max Min Mod Null Numerator Order Part Pi Plus Power
    Print Product Range Rational Re Real Rule Series Set Simplify Sin
    Solve Sqrt String Sum Symbol Table Times Together True Zeta
""".split())

_SYMBOL = re.compile(r"[A-Za-z][A-Za-z0-9]*")


class HeadError(ValueError):
    """A head the integrals cannot be written with: `head` and `reason`."""

    def __init__(self, head: object, reason: str) -> None:
        super().__init__("head %r: %s" % (head, reason))
        self.head, self.reason = head, reason


def family_name(family: str) -> str:
    """The family's name as the JSON object's "family" field gives it: a
    shipped family's name, or the stem of the family file whose absolute path
    it holds ("/home/u/box1m.yaml" -> "box1m")."""
    from .family_file import looks_like_file

    text = str(family)
    return PurePath(text).stem if looks_like_file(text) else text


def head_problem(head: object, variables: Sequence[str], fmt: str = "m") -> str | None:
    """Why `head` cannot name the integrals in the output `fmt` whose
    variables are `variables`, or None when it can: it must be a letter then
    letters and digits (Mathematica reads _ as a pattern, FORM refuses it), no
    Mathematica built-in, and no name the output already uses."""
    if not isinstance(head, str) or not _SYMBOL.fullmatch(head):
        return "not a name of a letter followed by letters and digits"
    if head in MATHEMATICA_BUILTINS:
        return "a built-in symbol of Mathematica"
    if head in variables:
        return "already a variable of the formulas (%s)" % ", ".join(variables)
    if fmt == "form-rat" and head == RAT:
        return "the function that holds the coefficients in the form-rat output"
    return None


def default_head(family: str, variables: Sequence[str], fmt: str = "m") -> str:
    """The head of the integrals by default: the family's name (family_name)
    without the characters a symbol cannot hold, "int" put before it as
    long as that is not a free name (a built-in, a variable, or no letter
    first)."""
    head = re.sub(r"[^A-Za-z0-9]", "", family_name(family))
    while head_problem(head, variables, fmt) is not None:
        head = "int" + head
    return head


def variable_problem(variables: Sequence[str], fmt: str) -> str | None:
    """Why the variables cannot be written in the output `fmt`, or None."""
    if fmt not in HEADED:
        return None
    program = "Mathematica" if fmt == "m" else "FORM"
    for name in variables:
        if not _SYMBOL.fullmatch(name):
            return ("the variable %s cannot be written for %s: a name there is a letter followed "
                    "by letters and digits (rename it in the family file)" % (name, program))
        if fmt == "m" and name in MATHEMATICA_BUILTINS:
            return ("the variable %s is a built-in symbol of Mathematica (rename it in the family "
                    "file)" % name)
        if fmt == "form-rat" and name == RAT:
            return "the variable %s is the function that holds the coefficients in form-rat" % RAT
    return None


def check(fmt: str, family: str, variables: Sequence[str], head: str | None = None) -> str | None:
    """The head the output `fmt` of this family's reductions writes (None
    for json): `head` if given, else default_head.  ValueError when the
    format is unknown or the variables cannot be written; HeadError (a
    ValueError) when the head cannot, or is given to json, which keeps its
    labels I(...)."""
    if fmt not in FORMATS:
        raise ValueError("unknown format %r: choose one of %s" % (fmt, ", ".join(FORMATS)))
    if fmt not in HEADED:
        if head is not None:
            raise HeadError(head, "json keeps its labels I(...); a head is written by the %s "
                                  "outputs only" % ", ".join(HEADED))
        return None
    problem = variable_problem(variables, fmt)
    if problem:
        raise ValueError(problem)
    if head is None:
        return default_head(family, variables, fmt)
    problem = head_problem(head, variables, fmt)
    if problem:
        raise HeadError(head, problem)
    return head


def _integral(head, label, opening, closing):
    """"I(1,2,-1)" as box[1,2,-1] or box(1,2,-1)."""
    from .families import parse_label

    return "%s%s%s%s" % (head, opening, ",".join(map(str, parse_label(label))), closing)


def _target(head, name, opening, closing):
    """The left side of a target's reduction: its integral, or the name of
    an expression as it stands."""
    from .families import LABEL

    return _integral(head, name, opening, closing) if LABEL.fullmatch(name) else name


def _expression(text):
    """A coefficient as the text both read: ** becomes ^."""
    return text.replace("**", "^")


#: what a coefficient's text is made of: integers, names, ** and + - * / ( )
_TOKENS = re.compile(r"(?:\d+|[A-Za-z_][A-Za-z0-9_]*|\*\*|[-+*/()]|\s+)*")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _plain(text, names):
    """ValueError unless `text` is arithmetic of integers and `names` alone,
    which Mathematica and FORM read as Python does (with ^ for **)."""
    unknown = sorted(set(_NAME.findall(text)) - set(names)) if isinstance(text, str) else []
    if not isinstance(text, str) or not _TOKENS.fullmatch(text) or unknown:
        raise ValueError("%r is no arithmetic of integers and %s%s" % (
            text, ", ".join(names), " (%s unknown)" % ", ".join(unknown) if unknown else ""))


def _sum(head, data, target, coefficient, opening="(", closing=")"):
    """The reduction of `target` as text: coefficient(text) times each master."""
    terms = []
    for master, text in data["reductions"][target].items():
        if text == "0":
            continue
        try:
            _plain(text, data["variables"])
            written = coefficient(text)
        except ValueError as exc:
            raise ValueError("the coefficient of %s in the reduction of %s: %s"
                             % (master, target, exc)) from None
        terms.append("%s*%s" % (written, _target(head, master, opening, closing)))
    return " + ".join(terms) if terms else "0"


def _parenthesised(text):
    return "(%s)" % _expression(text)


def _summary(data, head, opening, closing):
    return "%s: reductions onto %d master(s) in %s; integrals written %s%sa1,...,an%s" % (
        family_name(data["family"]), len(data["masters"]), ", ".join(data["variables"]),
        head, opening, closing)


def mathematica(data: Mapping[str, Any], head: str | None = None) -> str:
    """The reductions of a reconstruction's JSON object as Mathematica rules
    (head: see check)."""
    head = check("m", data["family"], data["variables"], head)
    rules = ["%s -> %s" % (_target(head, t, "[", "]"),
                           _sum(head, data, t, _parenthesised, "[", "]"))
             for t in data["reductions"]]
    return "(* %s;\n   rules = Get[\"FILE.m\"]; expr /. rules *)\n{\n  %s\n}\n" % (
        _summary(data, head, "[", "]"), ",\n  ".join(rules))


def procedure_name(head: str) -> str:
    """The FORM procedure that applies the reductions: reduce + the head."""
    return "reduce" + head


def form(data: Mapping[str, Any], head: str | None = None) -> str:
    """The reductions of a reconstruction's JSON object as FORM declarations
    and a procedure of id statements (head: see check)."""
    head = check("form", data["family"], data["variables"], head)
    sides = {t: _sum(head, data, t, _parenthesised) for t in data["reductions"]}
    return _form_file(data, head, sides)


#: FORM's defaults (64-bit builds) that a large rat() outgrows: the words of
#: one term, MaxTermSize ("Sorted function argument too long"), and the terms
#: of a function argument sorted in memory, SubTermsInSmall ("Output should
#: fit inside a single term"); measured with FORM 4.3
FORM_MAX_TERM_WORDS = 40_000
FORM_SUB_TERMS_IN_SMALL = 10_000
#: a generous bound of the words a term takes in FORM per character of its
#: text (a term of 3 variables and a 2-digit number: 18 characters, 12 words)
_WORDS_PER_CHARACTER = 0.7
#: the room the settings the header asks for leave beyond the largest
#: coefficient: sums and products of coefficients are larger rat()s
_ROOM = 4


def form_rat(data: Mapping[str, Any], head: str | None = None) -> str:
    """The reductions as FORM id statements whose coefficients are
    rat(numerator, denominator) under PolyRatFun rat (head: see check).
    When the largest coefficient could outgrow FORM's default
    MaxTermSize or SubTermsInSmall, the header says which settings to begin
    the program with."""
    head = check("form-rat", data["family"], data["variables"], head)
    names = list(data["variables"])
    longest, most_terms = 0, 0

    def coefficient(text):
        nonlocal longest, most_terms
        rat, terms = _rat(text, names)
        longest, most_terms = max(longest, len(rat)), max(most_terms, terms)
        return rat

    sides = {t: _sum(head, data, t, coefficient) for t in data["reductions"]}
    notes = ["* Each coefficient is %s(numerator, denominator) under PolyRatFun %s, declared"
             % (RAT, RAT),
             "* here; the expression's own coefficients go inside %s(,) too, e.g." % RAT,
             "*     Local F = %s(d,1)*%s(...);" % (RAT, head)]
    return _form_file(data, head, sides, notes + _form_settings(longest, most_terms),
                      ["CFunction %s;" % RAT, "PolyRatFun %s;" % RAT])


def _form_settings(characters, terms):
    """The header lines that ask for larger FORM settings, when a rat() of
    this many characters and terms (numerator or denominator) could outgrow
    the defaults; none otherwise."""
    words = int(characters * _WORDS_PER_CHARACTER)
    if _ROOM * words <= FORM_MAX_TERM_WORDS and _ROOM * terms <= FORM_SUB_TERMS_IN_SMALL:
        return []
    max_term = 64
    while max_term * 1000 < _ROOM * words:
        max_term *= 2
    sub_terms = FORM_SUB_TERMS_IN_SMALL
    while sub_terms < _ROOM * terms:
        sub_terms *= 2
    return ["* The largest coefficient has %d terms and takes about %dK words in FORM, and"
            % (terms, -(-words // 1000)),
            "* sums of coefficients take more: begin the program with these settings (FORM",
            "* reads them only in the program's first lines, not from this file):",
            "*     #:MaxTermSize %dK" % max_term,
            "*     #:SubTermsInSmall %d" % sub_terms]


def _form_file(data, head, sides, notes=(), declarations=()):
    """The FORM file: a header, the declarations, and the procedure whose id
    statements replace each target by sides[target]."""
    call = procedure_name(head)
    lines = ["* %s" % _summary(data, head, "(", ")"),
             "* Include this file at the top of a program, before its first expression, and",
             "* call the reductions after the expression (declarations come first in FORM):",
             "*     #include FILE",
             "*     Local F = ...;",
             "*     #call %s()" % call]
    lines += notes
    lines += ["CFunction %s;" % head, "Symbols %s;" % ", ".join(data["variables"])]
    from .families import LABEL

    named = [t for t in list(sides) + list(data["masters"]) if not LABEL.fullmatch(t)]
    if named:
        lines.append("Symbols %s;" % ", ".join(named))
    lines += declarations
    lines.append("#procedure %s()" % call)
    lines += ["id %s = %s;" % (_target(head, t, "(", ")"), side) for t, side in sides.items()]
    lines.append("#endprocedure")
    return "\n".join(lines) + "\n"


def _rat(text, names):
    """(rat(N, D), the terms of the longer of N and D): the formula `text`
    (plain arithmetic) as numerator and denominator polynomials in `names`
    (FORM clears their rational coefficients)."""
    from .reconstruct.formula_reader import read_rational
    from .reconstruct.formulas import sum_text

    parts = read_rational(text, names)
    if parts is None:
        raise ValueError("%r does not read as a rational function (a division by zero?)" % text)
    polys = [{e: Fraction(p, q) for e, (p, q) in poly} for poly in parts]
    written = "%s(%s)" % (RAT, ", ".join(_expression(sum_text(poly, names)) for poly in polys))
    return written, max(map(len, polys))


def equations(data: Mapping[str, Any]) -> list[str]:
    """The reductions as the command prints them, one line each:
    I(..) = (c1)*I(..) + ..., the coefficients in the JSON's own texts."""
    return ["%s = %s" % (t, _sum("I", data, t, lambda text: "(%s)" % text))
            for t in data["reductions"]]


def render(data: Mapping[str, Any], fmt: str, head: str | None = None) -> str:
    """The text of the reconstruction's JSON object `data` in the format
    `fmt`; `head` names the integrals of the m and FORM outputs (by default
    the family's name, see check).  ValueError names a coefficient of the m
    and FORM outputs that is no arithmetic of integers and the variables."""
    check(fmt, data["family"], data["variables"], head)
    if fmt == "json":
        return json.dumps(data, indent=1) + "\n"
    if fmt == "m":
        return mathematica(data, head)
    if fmt == "form":
        return form(data, head)
    return form_rat(data, head)


def format_of(path: str | os.PathLike[str], fmt: str | None = None) -> str:
    """The format asked for, else the one the file's suffix names (.m, .frm
    or .h for FORM, else json)."""
    if fmt is not None:
        return fmt
    lower = str(path).lower()
    if lower.endswith(".m"):
        return "m"
    if lower.endswith((".frm", ".h", ".prc")):
        return "form"
    return "json"


def write(path: str | os.PathLike[str], data: Mapping[str, Any], fmt: str,
          head: str | None = None) -> None:
    """Write the reconstruction's JSON object `data` to `path` in the format
    `fmt`: into a temporary file beside it, flushed to disk, then renamed
    into place, so that a failed write leaves no half-written file
    (WriteError, an OSError, says why)."""
    from ._output import write_text

    write_text(path, render(data, fmt, head))


#: the formats `ibpkit de` writes
DE_FORMATS = ("json", "m", "form")


def de_render(data: Mapping[str, Any], fmt: str) -> str:
    """The text of differential equations (de.Equations.to_json) in the
    format `fmt`: JSON; Mathematica, an association of the matrices by
    variable, {"s" -> {{a11, a12, ..}, ..}, ..}, rows and columns in the
    order of "masters"; FORM, one table A<x>(i,j) per variable, filled
    entry by entry (zero entries left to FORM's default)."""
    if fmt == "json":
        return json.dumps(data, indent=1) + "\n"
    basis = data["masters"]
    for x in data["variables"]:
        for row in data["matrices"][x]:
            for text in row:
                _plain(text, ["d"] + _invariant_names(data))
    what = "dM/dx = A_x M for M = {%s}" % ", ".join(basis)
    if fmt == "m":
        blocks = ['"%s" -> {\n    %s\n  }' % (x, ",\n    ".join(
            "{%s}" % ", ".join(_expression(e) for e in row) for row in data["matrices"][x]))
            for x in data["variables"]]
        return "(* %s: %s;\n   de = Get[\"FILE.m\"]; de[\"s\"] is A_s *)\n<|\n  %s\n|>\n" % (
            family_name(data["family"]), what, ",\n  ".join(blocks))
    lines = ["* %s: %s" % (family_name(data["family"]), what),
             "* Table A<x>(i,j) holds entry (i,j) of A_x; include this file at the top of",
             "* a program.",
             "Symbols %s;" % ", ".join(["d"] + _invariant_names(data))]
    for x in data["variables"]:
        lines.append("Table,sparse A%s(2);" % x)
    for x in data["variables"]:
        for i, row in enumerate(data["matrices"][x]):
            for j, text in enumerate(row):
                if text != "0":
                    lines.append("Fill A%s(%d,%d) = %s;" % (x, i + 1, j + 1, _parenthesised(text)))
    return "\n".join(lines) + "\n"


def _invariant_names(data):
    """The invariants a DE file's formulas are written in."""
    return [v for v in data["all_variables"] if v != "d"] if "all_variables" in data else \
        list(data["variables"])
