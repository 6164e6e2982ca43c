"""Integral families: their definitions, the shipped ones, and their integrals' labels.

How a family becomes a system is told in docs/generator.md.
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
from collections.abc import Iterable, Iterator, Mapping
from typing import Any
from dataclasses import dataclass, field
from pathlib import Path

from . import family_file
from .rules import Rules, derive


class Derived:
    """What is derived once for a family: its identities' rules (plain, and
    as the SymPy expressions they came from), its zero sectors, its sector
    maps and its rules compiled for each prime.  Each part is filled in by
    the module that derives it (rules, symmetries, compiled_rules) the
    first time it is asked for; the Family holds the bundle, and a job hands
    it to its workers once, with what was learned or scattered on its own,
    so that no worker derives it again.  The compiled rules (native
    objects) and the SymPy expressions stay in the process that made them.
    (A plain class, not a dataclass: what it holds refers back to its
    Family, and tools that walk dataclass fields would go round in circles.)"""

    def __init__(self, rules: Any = None, zero: Any = None, maps: Any = None) -> None:
        self.rules, self.zero, self.maps = rules, zero, maps
        self.symbolic: Any = None
        self.compiled: dict[int, Any] = {}

    def __getstate__(self) -> dict[str, Any]:
        return {"rules": self.rules, "zero": self.zero, "maps": self.maps}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(**state)   # type: ignore[misc]


@dataclass
class Family:
    """An integral family, given in plain strings.

    name        -- short name
    loops       -- loop momentum names, e.g. ["k1", "k2"]
    externals   -- independent external momentum names, e.g. ["p1", "p2", "p3"]
    products    -- {(pa, pb): expression in the invariants} for every pair of
                   externals (either order), e.g. {("p1", "p2"): "s/2"}
    invariants  -- names of the kinematic invariants (masses squared included)
    propagators -- [(momentum, mass squared)], e.g. [("k1 + p1", "0")]
    numerators  -- momenta of the irreducible numerators (massless squares)
    symmetries  -- [{name: momentum}] relabelings of loop and external momenta
    dimensions  -- {invariant: its mass dimension}; one not given is a mass
                   squared (2).  It tells how coefficients scale, not what
                   the identities are: no part of key()
    source      -- the absolute path of the family file get_family read it
                   from, or None (a shipped family, or one made in code); no
                   part of the definition
    derived     -- what is derived for it (Derived); no part of the
                   definition, and not pickled with it: a Family sent with
                   each task stays light (see with_derived)
    """

    name: str
    loops: list[str]
    externals: list[str]
    products: dict[tuple[str, str], str]
    invariants: list[str]
    propagators: list[tuple[str, str]]
    numerators: list[str] = field(default_factory=list)
    symmetries: list[dict[str, str]] = field(default_factory=list)
    dimensions: dict[str, int] = field(default_factory=dict)
    source: str | None = field(default=None, compare=False, repr=False)
    derived: Derived = field(default_factory=Derived, compare=False, repr=False)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        del state["derived"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.derived = Derived()

    def with_derived(self, derived: Derived) -> Family:
        """The same family holding `derived` (what was derived for it in
        another process, handed over with a job)."""
        return dataclasses.replace(self, derived=derived)

    @property
    def reference(self) -> str:
        """How a run names this family in what it writes: the path of the
        file it was read from, so that workers started elsewhere read the
        same file, or else its name."""
        return self.source or self.name

    @property
    def n(self) -> int:
        return len(self.propagators) + len(self.numerators)

    @property
    def nprop(self) -> int:
        return len(self.propagators)

    def rules(self) -> Rules:
        """The derived shift rules, computed once per family (see Derived)."""
        return derive(self)


    def key(self) -> str:
        """The family's whole definition as one string: what is derived for
        it, cached and learned is named by this."""
        return json.dumps(
            [self.name, self.loops, self.externals,
             sorted([list(k), v] for k, v in self.products.items()),
             self.invariants, self.propagators, self.numerators,
             [sorted(s.items()) for s in self.symmetries]],
            sort_keys=True,
        )


class _ShippedFamilies(Mapping[str, Family]):
    """The families shipped as files in ibpkit/shipped_families, by name,
    each read (and checked) the first time it is asked for."""

    folder = Path(__file__).with_name("shipped_families")

    def __init__(self) -> None:
        self._read: dict[str, Family] = {}

    def _path(self, name: str) -> Path:
        return self.folder / ("%s.yaml" % name)

    def __iter__(self) -> Iterator[str]:
        return iter(sorted(p.stem for p in self.folder.glob("*.yaml")))

    def __len__(self) -> int:
        return sum(1 for _ in self)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name.isidentifier() and self._path(name).is_file()

    def __getitem__(self, name: str) -> Family:
        if name not in self:
            raise KeyError(name)
        if name not in self._read:
            self._read[name] = read_family(self._path(name), derive=False)
        return self._read[name]


#: the shipped families: tadpole, bubble0, bubble, box, dbox
FAMILIES = _ShippedFamilies()
_FILES: dict[tuple[str, int, int], Family] = {}


def read_family(path: str | os.PathLike[str], derive: bool = True) -> Family:
    """The Family that the YAML or JSON file `path` describes, checked
    (see ibpkit.family_file); FamilyFileError naming the file, the entry and
    the fault otherwise.  With `derive`, its rules are derived too, which
    checks what only the derivation sees (written symmetries that are none)."""
    where = str(path)
    family = Family(**family_file.read_spec(path))
    if derive:
        try:
            family.rules()
        except ValueError as exc:
            entry = "symmetries: " if family.symmetries and _derives(
                dataclasses.replace(family, symmetries=[])) else ""
            raise family_file.FamilyFileError("%s: %s%s" % (where, entry, exc)) from None
    return family


def _derives(family):
    try:
        family.rules()
    except ValueError:
        return False
    return True


def get_family(name: str | Family) -> Family:
    """The Family of a shipped family's name, or of a family file's path
    (YAML or JSON, read and checked once per version of the file); a
    Family is its own."""
    if isinstance(name, Family):
        return name
    if not isinstance(name, str):
        raise TypeError("a family is given by its name or the path of its file, not %s"
                        % type(name).__name__)
    if name in FAMILIES:
        return FAMILIES[name]
    if not family_file.looks_like_file(name) and not os.path.exists(name):
        raise ValueError("unknown family %r; known: %s, or the path of a family file (%s)"
                         % (name, ", ".join(FAMILIES), ", ".join(family_file.SUFFIXES)))
    path = Path(name).resolve()
    try:
        stat = path.stat()
    except OSError as exc:
        raise ValueError("%s: cannot read the family file: %s" % (name, exc.strerror or exc)) from None
    key = (str(path), stat.st_mtime_ns, stat.st_size)
    if key not in _FILES:
        _FILES[key] = dataclasses.replace(read_family(path), source=str(path))
    return _FILES[key]


def family_reference(family: str | Family) -> str:
    """How a run names `family` (a Family, a shipped family's name or a
    family file's path): see Family.reference."""
    return get_family(family).reference


#: the label of an integral, "I(a1,...,an)"
LABEL = re.compile(r"I\((-?\d+(?:,-?\d+)*)\)")


def label(exponents: Iterable[int]) -> str:
    """The label "I(a1,...,an)" of the integral with these exponents.

    >>> label((2, 1, 0, -1))
    'I(2,1,0,-1)'
    """
    return "I(%s)" % ",".join(str(int(x)) for x in exponents)


def parse_label(text: str) -> tuple[int, ...]:
    """The exponents of the integral labelled `text` ("I(a1,...,an)");
    ValueError for any other text.

    >>> parse_label("I(2,1,0,-1)")
    (2, 1, 0, -1)
    """
    match = LABEL.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        raise ValueError("%r is no integral label I(a1,...,an)" % (text,))
    return tuple(int(x) for x in match.group(1).split(","))
