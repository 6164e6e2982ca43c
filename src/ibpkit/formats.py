"""Reconstructed reductions written as JSON, Mathematica replacement rules or FORM id statements.

All three hold the same reductions, target by target:

    json   the reconstruction's JSON object (masters, variables, reductions
           as {target: {master: "expression"}}, and how it was found);
    m      a Mathematica list of rules, one per target,
               {I[1,2,1] -> (c1)*I[1,1,1] + (c2)*I[1,0,1], ...}
    form   FORM statements, one per target, after the declarations
               CFunction I;  Symbols d, s, t;
               id I(1,2,1) = (c1)*I(1,1,1) + (c2)*I(1,0,1);

A target without masters (an integral of a zero sector) is 0.  Powers are
written with ^ in both, as Mathematica and FORM read them.
"""

from __future__ import annotations

import json

FORMATS = ("json", "m", "form")


def _integral(label, opening, closing):
    """"I(1,2,-1)" as I[1,2,-1] or I(1,2,-1)."""
    return "I%s%s%s" % (opening, label[2:-1], closing)


def _expression(text):
    """A coefficient as the text both read: ** becomes ^."""
    return text.replace("**", "^")


def _sum(row, opening, closing):
    terms = ["(%s)*%s" % (_expression(e), _integral(m, opening, closing))
             for m, e in row.items() if e != "0"]
    return " + ".join(terms) if terms else "0"


def mathematica(data):
    """The reductions of a reconstruction's JSON object as Mathematica rules."""
    rules = ["%s -> %s" % (_integral(t, "[", "]"), _sum(row, "[", "]"))
             for t, row in data["reductions"].items()]
    return "(* %s: reductions onto %d master(s) in %s *)\n{\n  %s\n}\n" % (
        data["family"], len(data["masters"]), ", ".join(data["variables"]), ",\n  ".join(rules))


def form(data):
    """The reductions of a reconstruction's JSON object as FORM id statements."""
    lines = ["* %s: reductions onto %d master(s)" % (data["family"], len(data["masters"])),
             "CFunction I;", "Symbols %s;" % ", ".join(data["variables"])]
    lines += ["id %s = %s;" % (_integral(t, "(", ")"), _sum(row, "(", ")"))
              for t, row in data["reductions"].items()]
    return "\n".join(lines) + "\n"


def render(data, fmt):
    """The text of the reconstruction's JSON object `data` in the format `fmt`."""
    if fmt == "json":
        return json.dumps(data, indent=1) + "\n"
    if fmt == "m":
        return mathematica(data)
    if fmt == "form":
        return form(data)
    raise ValueError("unknown format %r: choose one of %s" % (fmt, ", ".join(FORMATS)))


def format_of(path, fmt=None):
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


def write(path, data, fmt):
    """Write the reconstruction's JSON object `data` to `path` in the format
    `fmt`: into a temporary file beside it, flushed to disk, then renamed
    into place, so that a failed write leaves no half-written file
    (WriteError, an OSError, says why)."""
    from ._output import write_text

    write_text(path, render(data, fmt))
