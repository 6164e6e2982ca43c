"""Target integrals as users give them: lists, files of one integral per line, sectors with bounds.

A target list is read from text whose items are separated by ';' or blanks:

    I(2,1,1,0)  or  2,1,1,0             one integral
    sector{1,2,4}:r=1:s=0               every integral of the sector of the
                                        propagators 1, 2 and 4 (1-based) with
                                        dots <= 1 and numerator power <= 0
                                        (each bound 0 when left out)
    @FILE                               the items of FILE, one per line
                                        (blank lines and # comments skipped)
    amp = (d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0)
                                        an expression: a linear combination
                                        of integrals, optionally named, alone
                                        on its line or between ';' (see
                                        ibpkit.expressions)

Sectors are expanded once the family is known (expand); every integral of
the sector counts, also the ones the seeds of a run cannot reduce, which the
run then refuses with the reason.
"""

from __future__ import annotations

import itertools
import re
from collections.abc import Iterable
from math import comb
from dataclasses import dataclass
from typing import TYPE_CHECKING, Union

from . import expressions
from .expressions import ExpressionItem

if TYPE_CHECKING:
    from .families import Family

_SECTOR = re.compile(r"sector\{(\d+(?:,\d+)*)\}((?::[rs]=\d+)*)")
_INTEGRAL = re.compile(r"(?:I\()?(-?\d+(?:,-?\d+)*)\)?")


@dataclass(frozen=True)
class Sector:
    """Every integral of the sector `lines` (0-based propagator positions)
    with dots <= r and numerator power <= s."""

    lines: tuple[int, ...]
    r: int = 0
    s: int = 0

    def __str__(self) -> str:
        return "sector{%s}:r=%d:s=%d" % (",".join(str(j + 1) for j in self.lines), self.r, self.s)


#: one item of a target list: an integral's exponents, a sector, or an expression
Item = Union[tuple[int, ...], Sector, ExpressionItem]


def read_item(item: str, where: str = "target") -> tuple[int, ...] | Sector:
    """One item: an exponent tuple or a Sector; ValueError naming `where`."""
    match = _SECTOR.fullmatch(item)
    if match:
        lines = tuple(sorted({int(x) - 1 for x in match.group(1).split(",")}))
        if min(lines) < 0:
            raise ValueError("%s %r: propagators are numbered from 1" % (where, item))
        bounds = dict(re.findall(r":([rs])=(\d+)", match.group(2)))
        return Sector(lines, int(bounds.get("r", 0)), int(bounds.get("s", 0)))
    match = _INTEGRAL.fullmatch(item)
    if not match or (item.startswith("I(") != item.endswith(")")):
        raise ValueError("cannot read %s %r: write it as a1,...,an or I(a1,...,an), or a sector "
                         "as sector{1,2,4}:r=1:s=0" % (where, item))
    return tuple(int(x) for x in match.group(1).split(","))


def split_items(text: str) -> list[str]:
    """The items of a target text: separated by ';' or blanks, with blanks
    around commas and inside the brackets allowed ("I( 1, 1 ,1,0 )")."""
    text = text.strip()
    for blanks, tight in ((r"\s*,\s*", ","), (r"\bI\s*\(\s*", "I("), (r"\s+\)", ")")):
        text = re.sub(blanks, tight, text)
    return [x for x in re.split(r"[;\s]+", text) if x]


def read_file(path: str) -> list[Item]:
    """The items of a target file, one per line; ValueError naming the file
    and the line of a fault."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as exc:
        raise ValueError("cannot read the target file %s: %s" % (path, exc.strerror or exc)) from None
    except UnicodeDecodeError as exc:
        raise ValueError("the target file %s is no text: %s" % (path, exc)) from None
    items: list[Item] = []
    for number, line in enumerate(lines, 1):
        where = "%s, line %d:" % (path, number)
        for part in line.split("#", 1)[0].split(";"):
            if expressions.looks_like_expression(part):
                items.append(expressions.read_item(part.strip(), where))
                continue
            for item in split_items(part):
                items.append(read_item(item, where))
    if not items:
        raise ValueError("the target file %s holds no integral" % path)
    return items


def read(text: str) -> tuple[Item, ...]:
    """The items of a target text (see the module's docstring)."""
    items: list[Item] = []
    for part in re.split(r"[;\n]", text):
        if expressions.looks_like_expression(part):
            items.append(expressions.read_item(part.strip()))
            continue
        for item in split_items(part):
            if item.startswith("@"):
                items.extend(read_file(item[1:]))
            else:
                items.append(read_item(item))
    if not items:
        raise ValueError("no target integrals given")
    return tuple(items)


def expand(items: Iterable[Item | Iterable[int]], family: Family) -> tuple[tuple[int, ...], ...]:
    """Exponent tuples for `items`: sectors expanded into their integrals,
    in the order they come, leaving out those already there."""
    out, seen = [], set()
    for item in items:
        if isinstance(item, ExpressionItem):
            raise TypeError("expand takes integrals and sectors; make_run reads expressions")
        if not isinstance(item, Sector):
            # an integral listed twice stays twice: the run refuses that
            out.append(tuple(item))
            seen.add(tuple(item))
            continue
        if max(item.lines) >= family.nprop:
            raise ValueError("target %s: %s has %d propagators" % (item, family.name, family.nprop))
        for row in sector_integrals(family.n, item):
            if row not in seen:
                seen.add(row)
                out.append(row)
    return tuple(out)


def _bounded(parts: int, total: int) -> list[tuple[int, ...]]:
    """All tuples of `parts` non-negative ints with sum <= total."""
    return [c for c in itertools.product(range(total + 1), repeat=parts) if sum(c) <= total]


def sector_integrals(n: int, sector: Sector) -> list[tuple[int, ...]]:
    """The exponent tuples of the integrals of `sector` among n indices,
    the lines' powers varying fastest last."""
    others = [j for j in range(n) if j not in sector.lines]
    out = []
    for dots in _bounded(len(sector.lines), sector.r):
        for nums in _bounded(len(others), sector.s):
            row = [0] * n
            for j, x in zip(sector.lines, dots):
                row[j] = 1 + x
            for j, x in zip(others, nums):
                row[j] = -x
            out.append(tuple(row))
    return out


def sector_size(lines: int, others: int, r: int, s: int) -> int:
    """How many integrals a sector of `lines` lines has among lines + others
    indices with dots <= r and numerator power <= s."""
    return comb(lines + r, r) * comb(others + s, s)
