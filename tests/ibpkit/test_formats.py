"""Reconstructed formulas as Mathematica rules and FORM id statements, read back and compared."""

import json
import re
import subprocess
import sys

import pytest
import sympy

from ibpkit import formats

DATA = {
    "family": "box", "r": 1, "s": 2, "symmetries": False,
    "masters": ["I(1,1,1,1)", "I(1,0,1,0)"], "variables": ["d", "s", "t"],
    "reductions": {
        "I(2,1,1,1)": {"I(1,1,1,1)": "(d - 5)/t", "I(1,0,1,0)": "2*(d - 3)**2/(s**2*t*(d - 4))"},
        "I(1,1,1,-1)": {"I(1,1,1,1)": "0", "I(1,0,1,0)": "-s/2"},
        "I(1,1,0,0)": {"I(1,1,1,1)": "0", "I(1,0,1,0)": "0"},
    },
}


def read_back(text, fmt):
    """{target: {master: sympy expression}} from Mathematica rules or FORM
    id statements, with a parser of their own."""
    if fmt == "m":
        body = text[text.index("{") + 1:text.rindex("}")]
        pairs = [re.split(r"\s*->\s*", line.strip().rstrip(","), maxsplit=1)
                 for line in body.strip().splitlines()]
        integral = r"I\[(-?\d+(?:,-?\d+)*)\]"
    else:
        pairs = [re.fullmatch(r"id (.*?) = (.*);", line).groups()
                 for line in text.splitlines() if line.startswith("id ")]
        integral = r"I\((-?\d+(?:,-?\d+)*)\)"
    out = {}
    for lhs, rhs in pairs:
        target = "I(%s)" % re.fullmatch(integral, lhs).group(1)
        symbols = {}
        expr = re.sub(integral, lambda m: symbols.setdefault(m.group(1), "M%d" % len(symbols)),
                      rhs.replace("^", "**"))
        expr = sympy.sympify(expr)
        out[target] = {"I(%s)" % k: sympy.expand(expr).coeff(sympy.Symbol(v)) for k, v in symbols.items()}
    return out


@pytest.mark.parametrize("fmt", ["m", "form"])
def test_mathematica_and_form_read_back_as_the_json(fmt):
    text = formats.render(DATA, fmt)
    back = read_back(text, fmt)
    assert set(back) == set(DATA["reductions"])
    for target, row in DATA["reductions"].items():
        for master, expr in row.items():
            got = back[target].get(master, 0)
            assert sympy.simplify(got - sympy.sympify(expr)) == 0, (target, master)
    if fmt == "form":
        assert "CFunction I;" in text and "Symbols d, s, t;" in text and "id I(1,1,0,0) = 0;" in text


@pytest.mark.parametrize("out, fmt, expected", [
    ("f.json", None, "json"), ("f.m", None, "m"), ("f.frm", None, "form"), ("f.h", None, "form"),
    ("f.txt", "m", "m"), ("f.m", "json", "json"),
])
def test_the_format_follows_the_option_else_the_suffix(out, fmt, expected):
    assert formats.format_of(out, fmt) == expected


def test_a_failed_write_leaves_no_file(tmp_path):
    with pytest.raises(OSError):
        formats.write(str(tmp_path / "no" / "f.m"), DATA, "m")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.slow
def test_reconstruct_writes_each_format(tmp_path):
    outs = {}
    for fmt, name in (("json", "box.json"), ("m", "box.m"), ("form", "box.txt")):
        command = [sys.executable, "-m", "ibpkit", "reconstruct", "box", "--targets", "I(1,1,1,0) I(2,1,1,1)",
                   "--scheduler", "serial", "--seed", "7", "--quiet", "--out", str(tmp_path / name)]
        if name.endswith(".txt"):
            command += ["--format", "form"]
        proc = subprocess.run(command, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        outs[fmt] = (tmp_path / name).read_text()
    data = json.loads(outs["json"])
    assert outs["m"] == formats.mathematica(data) and outs["form"] == formats.form(data)
    for fmt in ("m", "form"):
        back = read_back(outs[fmt], fmt)
        for target, row in data["reductions"].items():
            for master, expr in row.items():
                assert sympy.simplify(back[target].get(master, 0) - sympy.sympify(expr)) == 0
