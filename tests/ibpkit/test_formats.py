"""Reconstructed formulas as Mathematica rules and FORM id statements, read back and compared.

The outputs are read back three ways: by a parser of this file's own, by FORM
(where `form` is installed) and by Mathics3 (where it imports), each applying
the reductions to an expression and evaluating it at a rational point that
SymPy evaluates the JSON's formulas at.
"""

import itertools
import json
import random
import re
import shlex
import shutil
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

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

#: a reconstruction of a family file, as its JSON object names it: sums in
#: denominators, rationals, negative powers, a large integer, a zero target
FILE_DATA = {
    "family": "/home/user/families/box1m.yaml", "r": 1, "s": 1, "symmetries": True,
    "masters": ["I(1,1,1,1)", "I(1,0,1,0)", "I(0,1,0,1)"], "variables": ["d", "s", "t", "msq"],
    "reductions": {
        "I(2,1,1,1)": {"I(1,1,1,1)": "(d - 5)/(2*t)",
                       "I(1,0,1,0)": "2*(d - 3)**2/(s**2*t*(d - 4)*(msq - s - t))",
                       "I(0,1,0,1)": "-3*msq**(-2)*(d - 1)/(7*(s + t))"},
        "I(1,1,1,-1)": {"I(1,1,1,1)": "0", "I(1,0,1,0)": "-s/2",
                        "I(0,1,0,1)": "123456789012345678901234567890*t/(3*d - 8)"},
        "I(1,1,0,0)": {"I(1,1,1,1)": "0", "I(1,0,1,0)": "0", "I(0,1,0,1)": "0"},
    },
}
POINT = {"d": Fraction(7, 3), "s": Fraction(-5, 2), "t": Fraction(11, 3), "msq": Fraction(2, 7)}
#: the expression the programs reduce: {target: its coefficient}
EXPRESSION = {"I(2,1,1,1)": 3, "I(1,1,1,-1)": Fraction(-1, 2), "I(1,1,0,0)": 5}


def read_back(text, fmt, head="box"):
    """{target: {master: sympy expression}} from Mathematica rules or FORM
    id statements, with a parser of their own."""
    if fmt == "m":
        body = text[text.index("{") + 1:text.rindex("}")]
        pairs = [re.split(r"\s*->\s*", line.strip().rstrip(","), maxsplit=1)
                 for line in body.strip().splitlines()]
        integral = head + r"\[(-?\d+(?:,-?\d+)*)\]"
    else:
        pairs = [re.fullmatch(r"id (.*?) = (.*);", line).groups()
                 for line in text.splitlines() if line.startswith("id ")]
        integral = head + r"\((-?\d+(?:,-?\d+)*)\)"
    out = {}
    for lhs, rhs in pairs:
        target = "I(%s)" % re.fullmatch(integral, lhs).group(1)
        symbols = {}
        expr = re.sub(integral, lambda m: symbols.setdefault(m.group(1), "M%d" % len(symbols)),
                      rhs.replace("^", "**"))
        expr = sympy.sympify(expr, locals={"rat": lambda n, d: n / d})
        out[target] = {"I(%s)" % k: sympy.expand(expr).coeff(sympy.Symbol(v)) for k, v in symbols.items()}
    return out


@pytest.mark.parametrize("fmt", ["m", "form", "form-rat"])
def test_mathematica_and_form_read_back_as_the_json(fmt):
    text = formats.render(DATA, fmt)
    back = read_back(text, fmt)
    assert set(back) == set(DATA["reductions"])
    for target, row in DATA["reductions"].items():
        for master, expr in row.items():
            got = back[target].get(master, 0)
            assert sympy.simplify(got - sympy.sympify(expr)) == 0, (target, master)
    if fmt == "form":
        assert "CFunction box;" in text and "Symbols d, s, t;" in text and "id box(1,1,0,0) = 0;" in text
    assert "integrals written box%sa1,...,an" % ("[" if fmt == "m" else "(") in text.splitlines()[0]


def test_json_is_the_reconstruction_as_it_was():
    assert formats.render(FILE_DATA, "json") == json.dumps(FILE_DATA, indent=1) + "\n"


@pytest.mark.parametrize("family, variables, fmt, head", [
    ("box", ["d", "s", "t"], "m", "box"),
    ("/home/user/families/box1m.yaml", ["d", "s", "t", "msq"], "form", "box1m"),
    ("/home/user/2loop-box.v2.yml", ["d", "s"], "m", "int2loopboxv2"),    # no digit first
    ("/home/user/E.yaml", ["d", "s"], "m", "intE"),                       # E is Euler's number
    ("/home/user/s.json", ["d", "s"], "form", "ints"),                    # s is a variable
    ("/home/user/rat.yaml", ["d", "s"], "form-rat", "intrat"),            # rat holds coefficients
    ("/home/user/rat.yaml", ["d", "s"], "m", "rat"),
])
def test_the_default_head_is_the_family_name_made_a_free_symbol(family, variables, fmt, head):
    assert formats.check(fmt, family, variables) == head


@pytest.mark.parametrize("head, fmt, reason", [
    ("I", "m", "a built-in symbol of Mathematica"),
    ("E", "form", "a built-in symbol of Mathematica"),
    ("N", "m", "a built-in symbol of Mathematica"),
    ("D", "m", "a built-in symbol of Mathematica"),
    ("C", "m", "a built-in symbol of Mathematica"),
    ("O", "m", "a built-in symbol of Mathematica"),
    ("K", "m", "a built-in symbol of Mathematica"),
    ("d", "m", "already a variable of the formulas (d, s, t)"),
    ("t", "form", "already a variable of the formulas (d, s, t)"),
    ("int_1", "m", "not a name of a letter followed by letters and digits"),
    ("1int", "form", "not a name of a letter followed by letters and digits"),
    ("", "m", "not a name of a letter followed by letters and digits"),
    ("rat", "form-rat", "the function that holds the coefficients in the form-rat output"),
    ("box", "json", "json keeps its labels I(...); a head is written by the m, form, form-rat "
                    "outputs only"),
])
def test_a_head_that_cannot_be_written_is_refused(head, fmt, reason):
    with pytest.raises(formats.HeadError) as caught:
        formats.render(DATA, fmt, head=head)
    assert (caught.value.head, caught.value.reason) == (head, reason)


@pytest.mark.parametrize("variable, fmt, message", [
    ("m_sq", "m", "the variable m_sq cannot be written for Mathematica"),
    ("m_sq", "form-rat", "the variable m_sq cannot be written for FORM"),
    ("E", "m", "the variable E is a built-in symbol of Mathematica"),
    ("rat", "form-rat", "the variable rat is the function that holds the coefficients"),
])
def test_a_variable_that_cannot_be_written_is_refused(variable, fmt, message):
    data = dict(DATA, variables=["d", "s", variable])
    with pytest.raises(ValueError, match=re.escape(message)):
        formats.render(data, fmt)
    assert formats.render(data, "json")


@pytest.mark.parametrize("fmt, text, fault", [
    ("m", "sqrt(d)", "'sqrt(d)' is no arithmetic of integers and d, s, t (sqrt unknown)"),
    ("form", "3*x/s", "'3*x/s' is no arithmetic of integers and d, s, t (x unknown)"),
    ("form-rat", "1.5*d", "'1.5*d' is no arithmetic of integers and d, s, t"),
    ("form-rat", "d/(s - s)", "'d/(s - s)' does not read as a rational function"),
])
def test_a_coefficient_that_cannot_be_written_is_named(fmt, text, fault):
    data = dict(DATA, reductions={"I(2,1,1,1)": {"I(1,1,1,1)": "d", "I(1,0,1,0)": text}})
    with pytest.raises(ValueError) as caught:
        formats.render(data, fmt)
    assert str(caught.value).startswith("the coefficient of I(1,0,1,0) in the reduction of "
                                        "I(2,1,1,1): " + fault)


@pytest.mark.parametrize("out, fmt, expected", [
    ("f.json", None, "json"), ("f.m", None, "m"), ("f.frm", None, "form"), ("f.h", None, "form"),
    ("f.txt", "m", "m"), ("f.m", "json", "json"), ("f.frm", "form-rat", "form-rat"),
])
def test_the_format_follows_the_option_else_the_suffix(out, fmt, expected):
    assert formats.format_of(out, fmt) == expected


def test_a_failed_write_leaves_no_file(tmp_path):
    with pytest.raises(OSError):
        formats.write(str(tmp_path / "no" / "f.m"), DATA, "m")
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------------------------
# Read by the real programs.


def expected_values(data, expression, point):
    """{master: value} of the expression {target: factor} reduced with the
    JSON's formulas, at `point`, by SymPy."""
    symbols = {name: sympy.Symbol(name) for name in data["variables"]}
    at = {symbols[n]: sympy.Rational(v.numerator, v.denominator) for n, v in point.items()}
    out = {m: sympy.Integer(0) for m in data["masters"]}
    for target, factor in expression.items():
        for master, text in data["reductions"][target].items():
            value = sympy.sympify(text, locals=symbols).subs(at)
            out[master] += sympy.Rational(factor.numerator, factor.denominator) * value
    return {m: Fraction(int(v.p), int(v.q)) for m, v in out.items()}


def run_form(tmp_path, include, program):
    """The expression F that FORM prints for `program` (which #includes
    `include`), with every integral head(a1,...) a name of its own: text."""
    if shutil.which("form") is None:
        pytest.skip("FORM is not installed: apt-get install form")
    (tmp_path / "prog.frm").write_text(program)
    proc = subprocess.run(["form", "-q", "prog.frm"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, "%s\n%s\n%s" % (include, proc.stdout, proc.stderr)
    printed = proc.stdout.replace("\\\n", "")
    return re.search(r"F\s*=(.*?);", printed, re.S).group(1)


def form_program(name, data, head, expression, point, setup=""):
    """A FORM program that includes the output `name` at its top, reduces
    `expression`, sets the variables to `point` and prints the result."""
    rat = formats.RAT if "PolyRatFun" in setup else None
    terms = []
    for target, factor in expression.items():
        integral = "%s(%s)" % (head, target[2:-1])
        number = "%d/%d" % (factor.numerator, factor.denominator)
        terms.append("%s(%s,1)*%s" % (rat, number, integral) if rat else "%s*%s" % (number, integral))
    replace = ",".join("%s,%d/%d" % (n, v.numerator, v.denominator) for n, v in point.items())
    return "\n".join([
        setup, "#include %s" % name, "Off statistics;",
        "Local F = %s;" % " + ".join(terms),
        "#call %s()" % formats.procedure_name(head),
        "multiply replace_(%s);" % replace, ".sort", "Format nospaces;", "Print;", ".end", ""])


def form_values(printed, head, masters):
    """{master: Fraction} of FORM's printed sum of numbers (or rat(n,d)) times integrals."""
    names = {}
    expr = re.sub(re.escape(head) + r"\((-?\d+(?:,-?\d+)*)\)",
                  lambda m: names.setdefault("I(%s)" % m.group(1), "M%d" % len(names)),
                  re.sub(r"\s", "", printed))
    expr = sympy.expand(sympy.sympify(expr.replace("^", "**"),
                                      locals={formats.RAT: lambda n, d: n / d}))
    assert set(names) <= set(masters), names
    out = {}
    for m in masters:
        c = expr.coeff(sympy.Symbol(names[m])) if m in names else sympy.Integer(0)
        out[m] = Fraction(int(c.p), int(c.q))
    return out


@pytest.mark.parametrize("fmt", ["form", "form-rat"])
def test_form_applies_the_reductions_at_a_rational_point(tmp_path, fmt):
    head = "box1m"
    (tmp_path / "box1m.frm").write_text(formats.render(FILE_DATA, fmt))
    setup = "CFunction rat;\nPolyRatFun rat;" if fmt == "form-rat" else ""
    program = form_program("box1m.frm", FILE_DATA, head, EXPRESSION, POINT, setup=setup)
    printed = run_form(tmp_path, (tmp_path / "box1m.frm").read_text(), program)
    if fmt == "form-rat":
        assert re.search(r"\brat\(", printed), printed      # the coefficients stay in rat
    assert form_values(printed, head, FILE_DATA["masters"]) == \
        expected_values(FILE_DATA, EXPRESSION, POINT)


def large_data(terms, rng):
    """A reconstruction whose one coefficient has `terms` numerator terms of
    four variables over a sum, written as the reconstruction writes a large
    formula (ibpkit.reconstruct.formulas.sum_text); and the coefficient's exact value at
    POINT."""
    from ibpkit.reconstruct.formulas import sum_text

    names = ["d", "s", "t", "msq"]
    monomials = [e for e in itertools.product(range(26), repeat=4) if sum(e) <= 25][:terms]
    num = {e: Fraction(rng.randint(-10**9, 10**9), rng.choice([1, 2, 3, 4, 6, 12])) for e in monomials}
    den = {(1, 0, 0, 0): Fraction(1), (0, 1, 0, 1): Fraction(-3, 2), (0, 0, 0, 0): Fraction(7)}

    def value(poly):
        return sum(c * POINT["d"] ** e[0] * POINT["s"] ** e[1] * POINT["t"] ** e[2]
                   * POINT["msq"] ** e[3] for e, c in poly.items())

    data = {"family": "/tmp/big.yaml", "r": 1, "s": 1, "symmetries": False,
            "masters": ["I(1,1,1,1)"], "variables": names,
            "reductions": {"I(2,1,1,1)": {"I(1,1,1,1)": "(%s)/(%s)" % (sum_text(num, names),
                                                                       sum_text(den, names))}}}
    return data, value(num) / value(den)


@pytest.mark.parametrize("fmt, terms", [
    ("form", 3500), ("form-rat", 3500),
    pytest.param("form-rat", 12_000, marks=pytest.mark.slow),
])
def test_form_reads_a_formula_of_thousands_of_terms_on_one_line(tmp_path, fmt, terms):
    data, value = large_data(terms, random.Random(5))
    text = formats.render(data, fmt)
    (tmp_path / "big.frm").write_text(text)
    assert max(len(line) for line in text.splitlines()) > 50_000
    setup = "CFunction rat;\nPolyRatFun rat;" if fmt == "form-rat" else ""
    if fmt == "form-rat":
        # a rat() of thousands of terms outgrows FORM's default MaxTermSize,
        # of ten thousand its SubTermsInSmall: the header says what to
        # begin the program with
        settings = re.findall(r"^\*\s+(#:\w+ \d+K?)$", text, re.M)
        assert [s.split()[0] for s in settings] == ["#:MaxTermSize", "#:SubTermsInSmall"]
        setup = "\n".join(settings + [setup])
    program = form_program("big.frm", data, "big", {"I(2,1,1,1)": Fraction(1)}, POINT, setup)
    printed = run_form(tmp_path, "big.frm", program)
    assert form_values(printed, "big", data["masters"]) == {"I(1,1,1,1)": value}


def test_a_small_formula_needs_no_larger_max_term_size():
    assert "MaxTermSize" not in formats.render(FILE_DATA, "form-rat")


def test_form_output_included_in_a_program_with_its_own_declarations(tmp_path):
    """Two outputs of different heads and the program's own symbols side by
    side: the file declares at top level and acts only when called."""
    other = dict(DATA, family="dbox")
    (tmp_path / "box1m.frm").write_text(formats.render(FILE_DATA, "form"))
    (tmp_path / "dbox.frm").write_text(formats.render(other, "form"))
    program = "\n".join([
        "#include box1m.frm", "#include dbox.frm", "Symbol x;", "Off statistics;",
        "Local F = x*box1m(1,1,1,-1) + dbox(1,1,1,-1);",
        "#call reducebox1m()", "#call reducedbox()", ".sort", "Format nospaces;", "Print;", ".end", ""])
    printed = re.sub(r"\s", "", run_form(tmp_path, "", program))
    expected = sympy.sympify("-s/2*x*B + 123456789012345678901234567890*t/(3*d - 8)*x*C - s/2*D")
    got = sympy.sympify(printed.replace("^", "**").replace("box1m(1,0,1,0)", "B")
                        .replace("box1m(0,1,0,1)", "C").replace("dbox(1,0,1,0)", "D"))
    assert sympy.simplify(got - expected) == 0


# Mathics3 reads Mathematica's language: the m output is loaded with Get and
# applied with ReplaceAll, as in Mathematica.


@pytest.fixture(scope="module")
def mathics():
    try:
        from mathics.core.load_builtin import import_and_load_builtins
        from mathics.session import MathicsSession
    except ImportError:
        pytest.skip("Mathics3 is not installed: pip install Mathics3")
    import_and_load_builtins()
    return MathicsSession()


def mathics_text(session, code):
    result = session.evaluate("ToString[InputForm[%s]]" % code)
    return result.value


@pytest.mark.slow
@pytest.mark.parametrize("data, head", [(FILE_DATA, "box1m"), (DATA, "box"), (FILE_DATA, "J2")])
def test_mathics_applies_the_rules_at_a_rational_point(tmp_path, mathics, data, head):
    path = tmp_path / "rules.m"
    path.write_text(formats.render(data, "m", head=None if head in ("box1m", "box") else head))
    point = {n: v for n, v in POINT.items() if n in data["variables"]}
    expression = " + ".join("(%s)*%s[%s]" % (f, head, t[2:-1]) for t, f in EXPRESSION.items())
    values = "{%s}" % ", ".join("%s -> %s" % (n, v) for n, v in point.items())
    mathics.evaluate('rules = Get["%s"]' % path)
    assert mathics_text(mathics, "Head[rules]") == "List"
    reduced = "Expand[(%s) /. rules /. %s]" % (expression, values)
    got = {m: Fraction(mathics_text(mathics, "Coefficient[%s, %s[%s]]" % (reduced, head, m[2:-1])))
           for m in data["masters"]}
    assert got == expected_values(data, EXPRESSION, point)
    # no target is left: each rule's left side is the integral itself
    assert mathics_text(mathics, "FreeQ[%s, %s[2, 1, 1, 1]]" % (reduced, head)) == "True"


@pytest.mark.slow
def test_mathics_knows_the_refused_builtins(mathics):
    """The names refused as heads are Mathematica's built-ins (Mathics3
    lacks K, a summation variable of Mathematica's)."""
    names = set(json.loads(mathics_text(mathics, 'Names["System`*"]')
                           .replace("{", "[").replace("}", "]")))
    assert formats.MATHEMATICA_BUILTINS - {"K"} <= names
    # why I is refused: the integral I[1,1,1,0] would be the imaginary unit applied to numbers
    assert mathics.evaluate("ToString[FullForm[I[1, 1, 1, 0]]]").value == "Complex[0, 1][1, 1, 1, 0]"


# ---------------------------------------------------------------------------------------------
# The examples of docs/families.md, run as written.

ROOT = Path(__file__).resolve().parents[2]


def doc_text():
    return (ROOT / "docs" / "families.md").read_text()


@pytest.fixture(scope="module")
def documented_outputs(tmp_path_factory):
    """A folder with the files that the doc's reconstruct commands write."""
    folder = tmp_path_factory.mktemp("doc")
    commands = [line for block in re.findall(r"```bash\n(.*?)```", doc_text(), re.S)
                for line in block.replace("\\\n", " ").splitlines()
                if line.startswith("python3 -m ibpkit reconstruct ")]
    assert len(commands) == 3
    for command in commands:
        words = shlex.split(command.replace("examples/", str(ROOT / "examples") + "/"))
        proc = subprocess.run([sys.executable, *words[1:], "--quiet"], cwd=folder,
                              capture_output=True, text=True)
        assert proc.returncode == 0, (command, proc.stderr)
    return folder


def form_expression(printed):
    """FORM's printed expression as SymPy reads it."""
    text = re.sub(r"\s", "", printed).replace("^", "**")
    return sympy.sympify(text, locals={formats.RAT: lambda n, d: n / d,
                                       "box1m": sympy.Function("box1m")})


@pytest.mark.slow
def test_the_documented_form_programs_print_what_the_doc_shows(documented_outputs):
    examples = re.findall(r"with `(\S+)`:\n\n```form\n(.*?)```\n\nprints\n\n```text\n(.*?)```",
                          doc_text(), re.S)
    assert [name for name, _, _ in examples] == ["reduce.frm", "reduce-rat.frm"]
    for name, program, shown in examples:
        printed = run_form(documented_outputs, name, program)
        shown = re.search(r"F\s*=(.*?);", shown, re.S).group(1)
        assert sympy.cancel(form_expression(printed) - form_expression(shown)) == 0, name


@pytest.mark.slow
def test_the_documented_mathematica_lines_give_what_the_doc_shows(documented_outputs, mathics,
                                                                    monkeypatch):
    block, = re.findall(r"```mathematica\n(.*?)```", doc_text(), re.S)
    lines = block.strip().splitlines()
    shown = re.fullmatch(r"\(\* (.*) \*\)", lines[-1]).group(1)
    monkeypatch.chdir(documented_outputs)
    for line in lines[:-2]:
        mathics.evaluate(line)
    got = mathics_text(mathics, lines[-2])
    assert sympy.cancel(sympy.sympify(got) - sympy.sympify(shown)) == 0, got


# ---------------------------------------------------------------------------------------------
# The command line.


def reconstruct(*args):
    return subprocess.run([sys.executable, "-m", "ibpkit", "reconstruct", *args],
                          capture_output=True, text=True)


@pytest.fixture
def box_file(tmp_path):
    """The one-mass box's family file, its invariant msq renamed m_sq."""
    examples = Path(__file__).resolve().parents[2] / "examples" / "families"
    path = tmp_path / "box_m.yaml"
    path.write_text((examples / "box1m.yaml").read_text().replace("msq", "m_sq"))
    return path


@pytest.mark.parametrize("family, out, options, message", [
    ("box", "f.m", ["--head", "I"], "error: --head I: a built-in symbol of Mathematica"),
    ("box", "f.frm", ["--head", "s"], "error: --head s: already a variable of the formulas "
                                      "(d, s, t)"),
    ("box", "f.frm", ["--head", "my_box"], "error: --head my_box: not a name of a letter "
                                           "followed by letters and digits"),
    ("box", "f.json", ["--head", "J"], "error: --head J: json keeps its labels I(...); a head is "
                                       "written by the m, form, form-rat outputs only"),
    (None, "f.frm", ["--format", "form-rat"], "error: --format form-rat: the variable m_sq cannot "
                                              "be written for FORM"),
], ids=["builtin", "variable", "underscore", "json", "variable-underscore"])
def test_the_command_refuses_an_output_it_cannot_write_before_the_work(
        tmp_path, box_file, family, out, options, message):
    proc = reconstruct(family or str(box_file), "--targets", "I(1,1,1,0)", "--scheduler", "serial",
                       "--quiet", "--out", str(tmp_path / out), *options)
    assert proc.returncode != 0
    assert proc.stderr.splitlines()[0].startswith(message), proc.stderr
    assert len(proc.stderr.splitlines()) == 1, proc.stderr
    assert not (tmp_path / out).exists()


@pytest.mark.slow
def test_reconstruct_writes_each_format(tmp_path):
    outs = {}
    for fmt, name in (("json", "box.json"), ("m", "box.m"), ("form", "box.txt"),
                      ("form-rat", "rat.frm"), ("head", "head.m")):
        command = [sys.executable, "-m", "ibpkit", "reconstruct", "box", "--targets", "I(1,1,1,0) I(2,1,1,1)",
                   "--scheduler", "serial", "--seed", "7", "--quiet", "--out", str(tmp_path / name)]
        if name.endswith(".txt"):
            command += ["--format", "form"]
        if fmt == "form-rat":
            command += ["--format", "form-rat"]
        if fmt == "head":
            command += ["--head", "j"]
        proc = subprocess.run(command, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        outs[fmt] = (tmp_path / name).read_text()
    data = json.loads(outs["json"])
    assert outs["m"] == formats.mathematica(data) and outs["form"] == formats.form(data)
    assert outs["form-rat"] == formats.form_rat(data) and outs["head"] == formats.mathematica(data, "j")
    assert set(data["reductions"]) == {"I(1,1,1,0)", "I(2,1,1,1)"}      # the JSON keeps I(...)
    for fmt in ("m", "form", "form-rat", "head"):
        back = read_back(outs[fmt], "m" if fmt == "head" else fmt, "j" if fmt == "head" else "box")
        for target, row in data["reductions"].items():
            for master, expr in row.items():
                assert sympy.simplify(back[target].get(master, 0) - sympy.sympify(expr)) == 0
