"""Expressions as targets: linear combinations of integrals reduced as one, at points and as formulas."""

import json
import shutil
import subprocess
import sys
from fractions import Fraction

import pytest
import sympy

from ibpkit import expressions, formats, reduction, runs
from ibpkit.points import make_point
from ibpkit.reconstruct import reconstruct

d, s, t = sympy.symbols("d s t")

#: expressions of the box and the same as {integral: coefficient}
CASES = [
    # one mass dimension: reconstructed as one function per master
    ("amp = (d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0)",
     {(1, 1, 1, 1): (d - 4) * s, (2, 1, 1, 0): t ** 2 / (s + t)}),
    # eps, a numerator integral, an integral twice
    ("e = eps^2*s*t*I(1,1,1,1) - 3/7*I(1,1,1,-1) + I(1,1,1,-1)",
     {(1, 1, 1, 1): (4 - d) ** 2 / 4 * s * t, (1, 1, 1, -1): sympy.Rational(4, 7)}),
    # terms of different mass dimensions, a denominator of several: split into parts
    ("b = (1+s)*I(2,1,1,1) + 1/(1+t)*I(1,1,1,0) + d*I(1,0,1,0)",
     {(2, 1, 1, 1): 1 + s, (1, 1, 1, 0): 1 / (1 + t), (1, 0, 1, 0): d}),
]


@pytest.fixture(scope="module")
def by_integral():
    """The box's integrals of CASES reconstructed one by one."""
    integrals = sorted({a for _, terms in CASES for a in terms})
    run = runs.make_run("box", 1, 2, False, [a for a in integrals])
    result = reconstruct(run, progress=False, seed=3)
    return result


@pytest.mark.parametrize("text, terms", CASES)
def test_an_expression_reduces_as_its_integrals_combined_by_hand(text, terms, by_integral):
    run = runs.make_run("box", 1, 2, False, text)
    result = reconstruct(run, progress=False, seed=5)
    name = text.split("=")[0].strip()
    assert list(result.reductions) == [name] and result.masters == by_integral.masters
    for m in result.masters:
        by_hand = sum(c * by_integral.reductions["I(%s)" % ",".join(map(str, a))][m]
                      for a, c in terms.items())
        assert sympy.cancel(result.reductions[name][m] - by_hand) == 0, m


def test_a_point_of_expressions_is_its_integrals_rows_combined():
    text = "amp = (d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0); I(1,1,1,0)"
    run = runs.make_run("box", 1, 2, False, text)
    plain = runs.make_run("box", 1, 2, False, "I(1,1,1,1) I(2,1,1,0) I(1,1,1,0)")
    p = run.prime
    learned = reduction.learn_run(run, make_point(run.family, 9, p))
    for seed in (1, 2):
        values = make_point(run.family, seed, p)
        got = reduction.reduce_at(run, values, learned)["reductions"]
        rows = reduction.reduce_at(plain, values)["reductions"]
        cd, cs, ct = values["d"], values["s"], values["t"]
        c1, c2 = (cd - 4) * cs % p, ct * ct * pow(cs + ct, -1, p) % p
        assert got["amp"] == [(c1 * x + c2 * y) % p
                              for x, y in zip(rows["I(1,1,1,1)"], rows["I(2,1,1,0)"])]
        assert got["I(1,1,1,0)"] == rows["I(1,1,1,0)"]
    assert run.targets == ((1, 1, 1, 1), (2, 1, 1, 0), (1, 1, 1, 0))


@pytest.mark.parametrize("text, weight", [
    ("s*I(1,1,1,1)", 3), ("t^2/(s+t)*I(2,1,1,0)", 3), ("(d-4)/s*I(1,1,1,0) + I(1,1,1,1)", 4),
    ("I(1,1,1,1) + I(1,1,1,0)", None), ("(1+s)*I(1,1,1,1)", None), ("1/(1+t)*I(1,1,1,1)", None),
])
def test_an_expression_has_the_weight_its_terms_share(text, weight):
    (e,) = runs.make_run("box", 1, 2, False, "e = " + text).expressions
    assert expressions.weight(e, runs.get_family("box")) == weight


@pytest.mark.parametrize("text, fault", [
    ("amp = (d-4*s*I(1,1,1,1)", "cannot parse expression amp: '(d-4*s*I(1,1,1,1)'"),
    ("amp = 0.5*I(1,1,1,1)", "cannot parse expression amp"),
    ("amp = x*I(1,1,1,1)", "expression amp uses x, which is not d, eps or an invariant of box"),
    ("amp = 1/(s-s)*I(1,1,1,1)", "expression amp has a coefficient with a pole at every point"),
    ("amp = s/(d*(s+t) - d*s - d*t)*I(1,1,1,1)",
     "expression amp: the coefficient of I(1,1,1,1) has a pole at every point"),
    ("amp = s*I(1,1,1)", "expression amp: I(1,1,1) is no integral of box"),
    ("amp = s*I(4,1,1,1)", "expression amp: I(4,1,1,1) lies outside the corner the seeds reduce"),
    ("amp = s*I(1,1,1,1)*I(1,1,1,0)", "expression amp is not a linear combination of integrals"),
    ("amp = s + I(1,1,1,1)", "expression amp is not a linear combination of integrals"),
    ("s*I(1,1,1,1) + x", "expression 's*I(1,1,1,1) + x' uses x"),
    ("1a = s*I(1,1,1,1)", "its name '1a' is no name"),
    ("s = I(1,1,1,1)", "expression s: its name is a variable's"),
    ("a = s*I(1,1,1,1); a = t*I(1,1,1,1)", "target a is given twice"),
])
def test_a_bad_expression_is_refused_naming_it(text, fault):
    with pytest.raises(ValueError) as info:
        runs.make_run("box", 1, 2, False, text)
    assert fault in str(info.value)


def test_the_command_says_one_line_naming_the_expression(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "ibpkit", "reconstruct", "box", "--targets",
                           "amp = x*I(1,1,1,1)", "--scheduler", "serial"],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines() == [
        "error: expression amp uses x, which is not d, eps or an invariant of box (s, t)"]


def test_a_target_file_mixes_integrals_and_expressions(tmp_path):
    path = tmp_path / "targets.txt"
    path.write_text("I(1,1,1,0)  # alone\n"
                    "amp = (d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0)\n"
                    "s*I(1,0,1,0); t*I(0,1,0,1)\n"
                    "bad = y*I(1,1,1,1)\n")
    with pytest.raises(ValueError, match="%s, line 4: expression bad uses y" % path):
        runs.make_run("box", 1, 2, False, "@%s" % path)
    path.write_text("\n".join(path.read_text().splitlines()[:3]))
    run = runs.make_run("box", 1, 2, False, "@%s" % path)
    assert run.target_names == ["I(1,1,1,0)", "amp", "expr1", "expr2"]
    assert run.to_json()["expressions"]["expr2"] == "t*I(0,1,0,1)"


@pytest.fixture(scope="module")
def amp_data():
    run = runs.make_run("box", 1, 2, False, "amp = (d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0); "
                        "I(2,1,1,1)")
    return reconstruct(run, progress=False, seed=2).to_json()


def test_the_outputs_name_the_expression(amp_data):
    assert amp_data["expressions"]["amp"] == "(d-4)*s*I(1,1,1,1) + t^2/(s+t)*I(2,1,1,0)"
    rules = formats.render(amp_data, "m")
    assert "  amp -> (s*(d - 4))*box[1,1,1,1] + " in rules and "box[2,1,1,1] -> " in rules
    form = formats.render(amp_data, "form")
    assert "Symbols amp;" in form.splitlines() and "id amp = (s*(d - 4))*box(1,1,1,1) + " in form
    assert json.loads(formats.render(amp_data, "json")) == amp_data


def test_form_reads_the_expression_and_applies_it(tmp_path, amp_data):
    if shutil.which("form") is None:
        pytest.skip("FORM is not installed: apt-get install form")
    (tmp_path / "amp.frm").write_text(formats.render(amp_data, "form"))
    (tmp_path / "prog.frm").write_text(
        "#include amp.frm\nOff statistics;\nLocal F = 2*amp;\n#call reducebox()\n"
        "multiply replace_(d,5,s,2,t,3);\n.sort\nFormat nospaces;\nPrint;\n.end\n")
    proc = subprocess.run(["form", "-q", "prog.frm"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout
    printed = "".join(proc.stdout.split()).replace("\\", "")
    # 2 * (s*(d-4)) at d=5, s=2: 4; 2 * 2 t^2 (d-3)/(s^2 (s+t)) at d=5, s=2, t=3: 18/5
    assert "4*box(1,1,1,1)" in printed and "18/5*box(1,0,1,0)" in printed, printed
