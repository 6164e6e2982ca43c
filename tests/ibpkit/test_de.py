"""Differential equations of the masters: derived, on a chosen basis, checked before they are written."""

import json
import random
import subprocess
import sys
from dataclasses import replace

import pytest
import sympy

from ibpkit import basis, de, runs
from ibpkit.errors import CheckFailed
from ibpkit.reconstruct import reconstruct

d, s, t, msq, eps = sympy.symbols("d s t msq eps")

#: the one-loop box in a canonical basis
CANONICAL_BOX = ("# the box's canonical basis\nf1 = eps*t*I(0,1,0,2)\nf2 = eps*s*I(1,0,2,0)\n"
                 "f3 = eps^2*s*t*I(1,1,1,1)\n")


@pytest.mark.parametrize("family, variable, master, closed, factorised", [
    # the massless bubble: B ~ (-s)^(d/2-2)
    ("bubble0", "s", "I(1,1)", (d - 4) / (2 * s), True),
    # the tadpole: T ~ (msq)^(d/2-1), its derivative a raised power; 1 - eps is no eps-form
    ("tadpole", "msq", "I(1)", (d - 2) / (2 * msq), False),
])
def test_one_master_has_its_closed_form(family, variable, master, closed, factorised):
    equations = de.derive(family, seed=1)
    assert equations.basis == [master]
    assert sympy.cancel(equations.matrices[variable][0, 0] - closed) == 0
    assert equations.report[variable]["eps_factorised"] is factorised


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    """The box's equations on its masters, and the run of their derivatives."""
    equations = de.derive("box", seed=2)
    family = runs.get_family("box")
    derivatives = de.derivative_expressions(family, equations.masters, ["s", "t"])
    integrals = list(dict.fromkeys(a for e in derivatives for a in e.integrals))
    run = replace(runs.make_run(family, equations.r, equations.s, False, integrals),
                  expressions=tuple(derivatives))
    return equations, run


def test_the_box_on_a_canonical_basis_is_eps_factorised(tmp_path, box):
    path = tmp_path / "canonical.txt"
    path.write_text(CANONICAL_BOX)
    equations = de.derive("box", basis=str(path), seed=3)
    assert equations.basis == ["f1", "f2", "f3"]
    for x in ("s", "t"):
        report = equations.report[x]
        assert report["eps_factorised"] and report["block_triangular"], report
        assert set(report["singular"]) == {x, "s + t"}
        scaled = equations.matrices[x].subs(d, 4 - 2 * eps) / eps
        assert not any(sympy.cancel(e).has(eps) for e in scaled)
    # on the masters, the box's equations are not eps-factorised
    assert not box[0].report["s"]["eps_factorised"]
    # A_f3,f3 in s: the canonical form's -eps*t/(s*(s+t))
    assert sympy.cancel(equations.matrices["s"][2, 2] - (-eps * t / (s * (s + t))).subs(
        eps, (4 - d) / 2)) == 0


def _wrong(matrices, x, row, column, extra):
    out = dict(matrices)
    A = out[x].copy()
    if row is None:     # extra times the identity: commutes with everything
        A += extra * sympy.eye(A.rows)
    else:
        A[row, column] += extra
    out[x] = A
    return out


@pytest.mark.parametrize("check, x, row, column, extra", [
    ("points", "s", 0, 0, d / s),
    ("integrability", "s", 0, 0, 1 / s),     # commutes with nothing in A_t's first row
    ("integrability", "t", 2, 1, 1 / (s + t)),
    ("scaling", "s", None, None, 1 / s),     # integrable still, scaled wrongly
    ("scaling", "t", None, None, sympy.Rational(1, 2) / t),
])
def test_each_check_catches_a_wrong_matrix(box, check, x, row, column, extra):
    equations, run = box
    family = run.family
    masters, rng = equations.masters, random.Random(7)
    scale = [sum(map(int, m[2:-1].split(","))) for m in masters]

    def run_check(matrices):
        if check == "points":
            de.check_points(matrices, run, masters, ["s", "t"], rng)
        elif check == "integrability":
            de.check_integrability(matrices, family, rng)
        else:
            de.check_scaling(matrices, family, scale, rng)

    run_check(equations.matrices)   # the right ones pass
    wrong = _wrong(equations.matrices, x, row, column, extra)
    with pytest.raises(CheckFailed):
        run_check(wrong)
    if check == "scaling":   # a wrong matrix that only the scaling catches
        de.check_integrability(wrong, family, rng)


def test_the_checks_hold_on_a_chosen_basis(tmp_path):
    path = tmp_path / "canonical.txt"
    path.write_text(CANONICAL_BOX)
    chosen = basis.read(str(path), runs.get_family("box"))
    canonical = de.derive("box", basis=chosen, seed=4)
    assert canonical.checks[:3] == [
        "points: 2 fresh points modulo a fresh prime",
        "integrability: exact modulo a prime at a random point",
        "scaling: exact modulo a prime at a random point"]


@pytest.mark.parametrize("family, members, fault", [
    ("box", ["I(1,1,1,1)", "I(0,1,0,1)"],
     "has too few members: 2 for the 3 masters I(1,1,1,1), I(0,1,0,1), I(1,0,1,0): sector{1,3} "
     "has 0 member(s) for its 1 master(s) I(1,0,1,0)"),
    ("box", ["I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)", "a = s*I(1,0,2,0)"],
     "has too many members: 4 for the 3 masters"),
    ("box", ["I(1,1,1,1)", "I(0,1,0,1)", "b = t*I(0,1,0,2)"],
     "misses masters of sector{1,3}: sector{1,3} has 0 member(s) for its 1 master(s) I(1,0,1,0); "
     "replace a member of sector{2,4}"),
    ("box", ["I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,4)"],
     "the member I(1,0,1,4) lies outside what the seeds reduce"),
    ("box", ["I(1,1,1,1)", "I(0,1,0,1)", "s*I(1,0,1,0)"], "needs a name: write f1 = s*I(1,0,1,0)"),
    ("box", ["I(1,1,1,1)", "I(0,1,0,1)", "c = x*I(1,0,1,0)"], "line 4: expression c uses x"),
    # two members of the double box's top sector, one twice the other
    ("dbox", ["I(1,1,1,1,1,1,1,0,0)", "g = 2*I(1,1,1,1,1,1,1,0,0)", "I(0,1,0,1,1,1,1,0,0)",
              "I(0,1,1,0,1,1,1,0,0)", "I(1,1,0,1,1,0,1,0,0)", "I(1,1,1,0,1,0,1,0,0)",
              "I(0,1,0,1,0,1,1,0,0)", "I(1,0,1,0,1,0,1,0,0)", "I(1,0,1,1,0,1,0,0,0)",
              "I(0,0,1,0,0,1,1,0,0)", "I(0,1,0,0,1,0,1,0,0)", "I(1,0,0,1,0,0,1,0,0)"],
     "the member g reduces to the others (I(1,1,1,1,1,1,1,0,0)): it is no new master"),
])
def test_a_set_that_is_no_basis_is_refused_saying_why(tmp_path, family, members, fault):
    path = tmp_path / "basis.txt"
    path.write_text("# preferred masters\n" + "\n".join(members) + "\n")
    with pytest.raises(ValueError) as info:
        chosen = basis.read(str(path), runs.get_family(family))
        basis.check(chosen, runs.make_run(family, 1, 2, False, "plain"))
    assert fault in str(info.value)


def test_the_command_refuses_a_basis_in_one_line_and_writes_nothing(tmp_path):
    (tmp_path / "basis.txt").write_text("I(1,1,1,1)\nI(0,1,0,1)\n")
    proc = subprocess.run([sys.executable, "-m", "ibpkit", "de", "box", "--masters", "@basis.txt",
                           "--out", "box.json", "--quiet"], capture_output=True, text=True,
                          cwd=tmp_path)
    assert proc.returncode == 1
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: the basis in basis.txt has too few")
    assert not (tmp_path / "box.json").exists()


@pytest.mark.parametrize("args, fault", [
    (["--variables", "s,u"], "error: --variables: u is no invariant of box (s, t)"),
    (["--masters", "basis.txt"], "error: --masters takes a file, written @FILE"),
])
def test_the_command_refuses_bad_options_in_one_line(tmp_path, args, fault):
    proc = subprocess.run([sys.executable, "-m", "ibpkit", "de", "box"] + args,
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 1 and proc.stderr.strip() == fault


def test_the_command_writes_the_equations_and_says_what_they_look_like(tmp_path):
    (tmp_path / "canonical.txt").write_text(CANONICAL_BOX)
    proc = subprocess.run([sys.executable, "-m", "ibpkit", "de", "box", "--masters",
                           "@canonical.txt", "--out", "box.json", "--seed", "1", "--quiet"],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    data = json.loads((tmp_path / "box.json").read_text())
    assert data["masters"] == ["f1", "f2", "f3"] and data["basis"]["f3"] == "eps^2*s*t*I(1,1,1,1)"
    assert sympy.sympify(data["matrices"]["t"][0][0]) == (d - 4) / (2 * t)
    proc = subprocess.run([sys.executable, "-m", "ibpkit", "de", "box", "--masters",
                           "@canonical.txt", "--variables", "s", "--seed", "1"],
                          capture_output=True, text=True, cwd=tmp_path)
    lines = proc.stdout.splitlines()
    assert lines[1:] == ["basis: f1, f2, f3",
                         "A_s: eps-factorised: yes; singular: s, s + t; "
                         "block-triangular by sectors: yes"]
    assert "checked: points, integrability" in lines[0] and "scaling" not in lines[0]


def test_reductions_on_a_chosen_basis_give_back_those_on_the_masters(tmp_path):
    path = tmp_path / "canonical.txt"
    path.write_text(CANONICAL_BOX)
    run = runs.make_run("box", 1, 2, False, "I(2,1,1,1); amp = s*I(1,1,1,0)")
    chosen = basis.read(str(path), run.family)
    on_masters = reconstruct(run, progress=False, seed=1)
    result = reconstruct(basis.with_members(run, chosen), progress=False, seed=1)
    members = {m: dict(result.reductions[basis.PREFIX + m]) for m in chosen.names}
    basis.rows_on_basis(result, chosen, run.family)
    assert result.masters == ["f1", "f2", "f3"] and result.to_json()["basis"]["f1"] == "eps*t*I(0,1,0,2)"
    for target in ("I(2,1,1,1)", "amp"):
        for k in on_masters.masters:
            back = sum(result.reductions[target][m] * members[m][k] for m in chosen.names)
            assert sympy.cancel(back - on_masters.reductions[target][k]) == 0, (target, k)
