"""Family files: YAML or JSON read into a family's definition, checked entry by entry.

A family file holds one mapping:

    name: dbox                        # optional; the file's stem by default
    loops: [k1, k2]
    externals: [p1, p2, p3]           # the independent external momenta
    invariants: {s: 2, t: 2}          # each invariant with its mass dimension
    products:                         # every scalar product of the externals
      p1.p1: 0
      p1.p2: s/2
      ...
    propagators:                      # [momentum, mass squared], or a momentum
      - [k1, 0]                       #   alone for a massless one
      - k1 + p1
      ...
    numerators: [k1 - p1 - p2 - p3]   # optional irreducible numerators
    symmetries:                       # optional relabelings, checked
      - {k1: k2, k2: k1, p1: -p1-p2-p3, p2: p3, p3: p2}

Without `numerators`, a complete set is chosen: squares of k_i, k_i + q
and k_i - q (q another loop or external momentum), taken in that order as
long as each adds a scalar product the others do not give.

Every fault is a FamilyFileError (a ValueError) whose message names the
file, the entry and what is wrong with it, e.g.
``dbox.yaml: propagators[3]: 'k1*k2' is not linear in the momenta``.
families.read_family builds the Family from what this module reads.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from . import cache_folder

#: the suffixes read as family files
SUFFIXES = (".yaml", ".yml", ".json")
_REQUIRED = ("loops", "externals", "invariants", "products", "propagators")
_OPTIONAL = ("name", "numerators", "symmetries")


class FamilyFileError(ValueError):
    """A family file that cannot be read: the message names the file, the
    entry and the fault."""


def looks_like_file(text: object) -> bool:
    """Whether `text` names a family file rather than a shipped family."""
    return isinstance(text, str) and (text.endswith(SUFFIXES) or os.sep in text or "/" in text)


def read_spec(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The keyword arguments of families.Family for the YAML or JSON file
    `path`, checked; FamilyFileError naming the file, the entry and the
    fault otherwise."""
    path = Path(path)
    text = _read(path)
    fmt = "json" if path.suffix == ".json" else "yaml"
    # The check parses every momentum with SymPy; its result depends only on
    # the text, the format and the name the file gives by default.
    key = json.dumps([fmt, path.stem, text])
    fields = cache_folder.load_derived("family-file", key)
    if fields is None:
        fields = _check_layout(str(path), _parse_text(text, str(path), fmt), path.stem)
        cache_folder.store_derived("family-file", key, fields)
    return fields


def parse_spec(text: str, where: str = "<text>", fmt: str = "yaml") -> dict[str, Any]:
    """The same for a family file's text (`fmt` "yaml" or "json")."""
    return _check_layout(where, _parse_text(text, where, fmt), "family")


def _read(path):
    try:
        return path.read_text(encoding="utf-8")
    except OSError as exc:
        raise FamilyFileError("%s: cannot read the family file: %s" % (path, exc.strerror or exc)) from None
    except UnicodeDecodeError as exc:
        raise FamilyFileError("%s: not a text file: %s" % (path, exc)) from None


def _parse_text(text, where, fmt):
    if fmt == "json":
        try:
            return json.loads(text)
        except json.JSONDecodeError as exc:
            raise FamilyFileError("%s: not valid JSON: line %d column %d: %s"
                                  % (where, exc.lineno, exc.colno, exc.msg)) from None
    import yaml

    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as exc:
        mark = getattr(exc, "problem_mark", None)
        at = " at line %d column %d" % (mark.line + 1, mark.column + 1) if mark else ""
        problem = getattr(exc, "problem", None) or str(exc)
        raise FamilyFileError("%s: not valid YAML%s: %s" % (where, at, problem)) from None


# ---------------------------------------------------------------------------
# the layout: entries, names, symbols


def _fail(where, entry, fault):
    raise FamilyFileError("%s: %s: %s" % (where, entry, fault))


def _check_layout(where, data, default_name):
    """The keyword arguments of Family for the parsed file `data`."""
    if not isinstance(data, dict):
        raise FamilyFileError("%s: a family file holds one mapping of entries (%s), not %s"
                              % (where, ", ".join(_REQUIRED), type(data).__name__))
    for key in _REQUIRED:
        if key not in data:
            _fail(where, key, "the entry is missing")
    for key in data:
        if key not in _REQUIRED + _OPTIONAL:
            _fail(where, str(key), "unknown entry; a family file has %s"
                  % ", ".join(_REQUIRED + _OPTIONAL))
    name = data.get("name", default_name)
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_.+-]+", name):
        _fail(where, "name", "%r is not a name of letters, digits and _.+-" % (name,))
    loops = _names(where, "loops", data["loops"], allow_empty=False)
    externals = _names(where, "externals", data["externals"], allow_empty=True)
    dims = _invariants(where, data["invariants"])
    _distinct(where, loops, externals, list(dims))
    symbols = _Symbols(loops, externals, dims)
    products = _products(where, data["products"], symbols)
    propagators = _propagators(where, data["propagators"], symbols)
    numerators = data.get("numerators")
    if numerators is not None:
        numerators = [_momentum(where, "numerators[%d]" % j, m, symbols)
                      for j, m in enumerate(_listed(where, "numerators", numerators))]
    symmetries = _symmetries(where, data.get("symmetries", []), symbols)
    numerators = _complete_basis(where, symbols, propagators, numerators)
    return dict(name=name, loops=loops, externals=externals, products=products,
                invariants=list(dims), propagators=propagators, numerators=numerators,
                symmetries=symmetries, dimensions=dims)


def _listed(where, entry, value):
    if not isinstance(value, list):
        _fail(where, entry, "a list is needed, not %s" % type(value).__name__)
    return value


def _names(where, entry, value, allow_empty):
    value = _listed(where, entry, value)
    if not value and not allow_empty:
        _fail(where, entry, "at least one name is needed")
    for j, x in enumerate(value):
        if not isinstance(x, str) or not x.isidentifier() or x == "d":
            _fail(where, "%s[%d]" % (entry, j),
                  "%r is not a name (letters, digits, _; d is the dimension)" % (x,))
    return list(value)


def _invariants(where, value):
    if not isinstance(value, dict):
        _fail(where, "invariants", "a mapping of each invariant to its mass dimension is needed, "
                                   "e.g. {s: 2, msq: 2}")
    for x, dim in value.items():
        if not isinstance(x, str) or not x.isidentifier() or x == "d":
            _fail(where, "invariants", "%r is not a name (letters, digits, _; d is the dimension)"
                  % (x,))
        if isinstance(dim, bool) or not isinstance(dim, int):
            _fail(where, "invariants.%s" % x, "the mass dimension must be an integer, not %r" % (dim,))
    return dict(value)


def _distinct(where, loops, externals, invariants):
    seen: dict[str, str] = {}
    for entry, names in (("loops", loops), ("externals", externals), ("invariants", invariants)):
        for x in names:
            if x in seen:
                _fail(where, entry, "%s is defined twice (also in %s)" % (x, seen[x]))
            seen[x] = entry


class _Symbols:
    """The sympy symbols of a family file: momenta and invariants."""

    def __init__(self, loops, externals, dims):
        import sympy

        self.loops, self.externals, self.dims = loops, externals, dims
        self.moms = [sympy.Symbol(x) for x in loops + externals]
        self.invs = [sympy.Symbol(x) for x in dims]
        self.table = {str(s): s for s in self.moms + self.invs}

    def parse(self, where, entry, text, allowed):
        """The expression `text` (a string or a number), whose symbols must
        all be among `allowed` ("momenta" or "invariants")."""
        import sympy

        if isinstance(text, bool) or not isinstance(text, (str, int, float)):
            _fail(where, entry, "an expression is needed, not %r" % (text,))
        if isinstance(text, float):
            _fail(where, entry, "%r: write exact numbers (1/2, not 0.5)" % (text,))
        try:
            expr = sympy.sympify(str(text), locals=dict(self.table))
        except (sympy.SympifyError, SyntaxError, TypeError, AttributeError):
            _fail(where, entry, "%r cannot be read as an expression" % (text,))
        if not isinstance(expr, sympy.Expr):
            _fail(where, entry, "%r cannot be read as an expression" % (text,))
        pool = self.moms if allowed == "momenta" else self.invs
        unknown = sorted(str(s) for s in expr.free_symbols if s not in pool)
        if unknown:
            known = [str(s) for s in self.moms + self.invs]
            here = [str(s) for s in pool]
            _fail(where, entry, "%r uses %s, %s" % (
                text, ", ".join(unknown),
                "which is defined nowhere (defined: %s)" % ", ".join(known)
                if any(u not in known for u in unknown) else
                "but only %s may appear here" % ", ".join(here)))
        return expr

    def dimension_check(self, where, entry, text, expr, dimension):
        """A fault unless `expr` (in the invariants) has mass dimension `dimension`."""
        import sympy

        lam = sympy.Dummy("lam")
        scaled = expr.subs({s: s * lam ** self.dims[str(s)] for s in self.invs}, simultaneous=True)
        if sympy.simplify(scaled - lam ** dimension * expr) != 0:
            _fail(where, entry, "%r: the mass dimension does not add up to %d (dimensions: %s)"
                  % (text, dimension, ", ".join("%s %d" % kv for kv in self.dims.items())))


def _momentum(where, entry, text, symbols):
    """A momentum as the text of a linear combination of the momenta."""
    import sympy

    expr = symbols.parse(where, entry, text, "momenta")
    expr = sympy.expand(expr)
    for m in symbols.moms:
        c = expr.coeff(m)
        if not (c.is_Rational):
            _fail(where, entry, "%r is not linear in the momenta" % (text,))
    rest = sympy.expand(expr - sum(expr.coeff(m) * m for m in symbols.moms))
    if rest != 0:
        _fail(where, entry, "%r is not linear in the momenta" % (text,))
    if not any(expr.coeff(m) for m in symbols.moms[:len(symbols.loops)]):
        _fail(where, entry, "%r does not depend on a loop momentum" % (text,))
    return str(text)


def _product_key(where, key, symbols):
    parts = re.split(r"\s*[.*]\s*", str(key).strip())
    if len(parts) != 2 or not all(parts):
        _fail(where, "products", "%r is not a scalar product written as p1.p2" % (key,))
    for x in parts:
        if x not in symbols.externals:
            _fail(where, "products.%s" % key, "%s is %s" % (
                x, "a loop momentum: only externals' products are given"
                if x in symbols.loops else "defined nowhere (externals: %s)"
                % ", ".join(symbols.externals)))
    return tuple(parts)


def _products(where, value, symbols):
    value = {} if value is None else value      # "products:" with nothing under it
    if not isinstance(value, dict):
        _fail(where, "products", "a mapping such as {p1.p2: s/2} is needed")
    out = {}
    for key, text in value.items():
        a, b = _product_key(where, key, symbols)
        if (a, b) in out or (b, a) in out:
            _fail(where, "products.%s" % key, "the scalar product %s.%s is given twice" % (a, b))
        entry = "products.%s" % key
        expr = symbols.parse(where, entry, text, "invariants")
        symbols.dimension_check(where, entry, text, expr, 2)
        out[(a, b)] = str(text)
    for i, a in enumerate(symbols.externals):
        for b in symbols.externals[i:]:
            if (a, b) not in out and (b, a) not in out:
                _fail(where, "products", "the scalar product %s.%s is missing" % (a, b))
    return out


def _propagators(where, value, symbols):
    value = _listed(where, "propagators", value)
    if not value:
        _fail(where, "propagators", "at least one propagator is needed")
    out = []
    for j, item in enumerate(value):
        entry = "propagators[%d]" % j
        if isinstance(item, list) and len(item) == 2:
            momentum, mass = item
        elif isinstance(item, str):
            momentum, mass = item, 0
        else:
            _fail(where, entry, "write [momentum, mass squared] or a momentum alone, not %r" % (item,))
        momentum = _momentum(where, entry, momentum, symbols)
        expr = symbols.parse(where, entry + " mass", mass, "invariants")
        symbols.dimension_check(where, entry + " mass", mass, expr, 2)
        out.append((momentum, str(mass)))
    return out


def _symmetries(where, value, symbols):
    value = _listed(where, "symmetries", value)
    names = symbols.loops + symbols.externals
    out = []
    for j, item in enumerate(value):
        entry = "symmetries[%d]" % j
        if not isinstance(item, dict) or set(map(str, item)) != set(names):
            _fail(where, entry, "a relabeling gives the image of every momentum %s" % ", ".join(names))
        for k, text in item.items():
            symbols.parse(where, "%s.%s" % (entry, k), text, "momenta")
        out.append({str(k): str(v) for k, v in item.items()})
    return out


# ---------------------------------------------------------------------------
# the basis of scalar products


def loop_products_row(vec: Sequence[Any], L: int, nb: int) -> list[Any]:
    """The coefficients of (sum vec_b q_b)^2 on the loop scalar products
    k_a.q_b (a < L, a <= b < nb)."""
    row = []
    for a in range(L):
        for b in range(a, nb):
            row.append(vec[a] * vec[b] * (1 if a == b else 2))
    return row


def _vector(symbols, text):
    import sympy

    expr = sympy.expand(sympy.sympify(text, locals=dict(symbols.table)))
    return [sympy.Rational(expr.coeff(m)) for m in symbols.moms]


def _complete_basis(where, symbols, propagators, numerators):
    """The numerators: those given, checked to complete the propagators to a
    basis of the loop scalar products, or a complete set chosen."""
    import sympy

    L, nb = len(symbols.loops), len(symbols.moms)
    need = L * (L + 1) // 2 + L * (nb - L)
    rows, rank = [], 0
    for j, (momentum, _) in enumerate(propagators):
        rows.append(loop_products_row(_vector(symbols, momentum), L, nb))
        new = sympy.Matrix(rows).rank()
        if new == rank:
            _fail(where, "propagators[%d]" % j, "%r depends on the propagators before it: their "
                  "momenta give no new scalar product" % (momentum,))
        rank = new
    if numerators is not None:
        for j, momentum in enumerate(numerators):
            rows.append(loop_products_row(_vector(symbols, momentum), L, nb))
            new = sympy.Matrix(rows).rank()
            if new == rank:
                _fail(where, "numerators[%d]" % j, "%r depends on the propagators and numerators "
                      "before it" % (momentum,))
            rank = new
        if rank < need:
            _fail(where, "numerators", "propagators and numerators span %d of the %d scalar "
                  "products that involve loop momenta: %d more numerator(s) needed"
                  % (rank, need, need - rank))
        return list(numerators)
    chosen = []
    for momentum in _candidates(symbols):
        if rank == need:
            break
        trial = rows + [loop_products_row(_vector(symbols, momentum), L, nb)]
        new = sympy.Matrix(trial).rank()
        if new > rank:
            rows, rank = trial, new
            chosen.append(momentum)
    return chosen


def _candidates(symbols):
    """Numerator momenta in the order they are tried: k_i, then k_i + q and
    k_i - q for the other loop momenta and the externals."""
    loops, others = symbols.loops, symbols.loops + symbols.externals
    yield from loops
    for i, k in enumerate(loops):
        for q in others[i + 1:]:
            yield "%s + %s" % (k, q)
            yield "%s - %s" % (k, q)
