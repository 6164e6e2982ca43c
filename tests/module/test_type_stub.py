"""mypy finds the installed type stub: correct calls pass, wrong ones are reported.

Each case is a small file that imports the installed module; mypy runs once over
all of them, from a scratch directory so that no file of the source tree stands
in for the installed package. Were the stub not found, every import would be an
error and every result Any, so the wrong calls below would go unreported.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest

HEAD = "import typing\nimport ibp_solver_num as ibp\n"

# name -> (body, error code expected on the line marked "# error", or None when
# the file must pass)
CASES = {
    "correct_use": ("""
        rows = ibp.solve_ibps([{1: 1, 2: 3}, {2: 1, 3: 1000002}], False)
        typing.assert_type(rows, list[tuple[int, dict[int, int]]])
        blocks = ibp.ibps_to_blocks([{1: 1, 2: 3}, {2: 1, 3: 1000002}])
        typing.assert_type(blocks, list[tuple[int, list[dict[int, int]]]])
        fwd = ibp.gauss_fwd_elim([(1, [{1: 1, 2: 3}])], False)
        typing.assert_type(fwd, list[tuple[int, dict[int, int]]])
        typing.assert_type(ibp.gauss_bwd_elim([(1, {1: 1})], True), list[tuple[int, dict[int, int]]])
        typing.assert_type(ibp.replace_sint(1, [{1: 2, 3: 5}, {1: 4}]), list[dict[int, int]])
        pivot, row = rows[0]
        total: int = pivot + sum(row.values())
        """, None),
    # The stub takes equations as Mapping[SupportsInt | SupportsIndex, ...], the
    # module's own signature; Mapping is invariant in its key type, so a value
    # already typed dict[int, int] (a variable, or one stage's result handed to
    # the next, as the README composes them) is refused. Passing as soon as the
    # stub and the module's signatures accept dict[int, int].
    "stages_compose": ("""
        eqs: list[dict[int, int]] = [{1: 1, 2: 3}]
        ibp.solve_ibps(eqs, False)
        ibp.gauss_bwd_elim(ibp.gauss_fwd_elim(ibp.ibps_to_blocks(eqs), False), False)
        """, None),
    "string_for_equations": ('ibp.solve_ibps("x", False)  # error', "arg-type"),
    "string_coefficient": ('ibp.solve_ibps([{1: "a"}], False)  # error', "dict-item"),
    "equations_for_blocks": ("ibp.gauss_fwd_elim([{1: 1}], False)  # error", "list-item"),
    "verbose_left_out": ("ibp.solve_ibps([{1: 1}])  # error", "call-arg"),
    "keyword_arguments": ("ibp.solve_ibps(arg0=[{1: 1}], arg1=False)  # error", "call-arg"),
    "result_as_a_string": ("text: str = ibp.solve_ibps([], False)  # error", "assignment"),
    "row_as_a_number": ("ibp.solve_ibps([], False)[0][1] + 1  # error", "operator"),
    "no_such_function": ("ibp.solve([], False)  # error", "attr-defined"),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """{case name: [(line, message, code)]} of one mypy run over all cases."""
    work = tmp_path_factory.mktemp("mypy")
    for name, (body, _) in CASES.items():
        (work / f"{name}.py").write_text(HEAD + textwrap.dedent(body).lstrip())
    # An empty config file: no mypy.ini or pyproject.toml around may change the run.
    (work / "mypy.ini").write_text("[mypy]\n")
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", "cache",
         "--show-error-codes", "--no-error-summary", "--no-pretty", "--hide-error-context",
         *(f"{name}.py" for name in CASES)],
        cwd=work, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    report = {name: [] for name in CASES}
    for line in proc.stdout.splitlines():
        match = re.fullmatch(r"(\w+)\.py:(\d+): error: (.*?)\s+\[([\w-]+)\]", line)
        if match:
            report[match[1]].append((int(match[2]), match[3], match[4]))
        else:
            assert ": note: " in line, line
    return report


KNOWN_REFUSED = pytest.mark.xfail(
    reason="the stub's Mapping[SupportsInt | SupportsIndex, ...] refuses dict[int, int] values")


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=KNOWN_REFUSED) if name == "stages_compose" else name
    for name in CASES])
def test_mypy_reports_exactly_the_wrong_use(mypy_report, name):
    body, code = CASES[name]
    lines = (HEAD + textwrap.dedent(body).lstrip()).splitlines()
    marked = [k for k, text in enumerate(lines, 1) if text.endswith("# error")]
    expected = {(k, code) for k in marked} if code else set()
    assert {(line, c) for line, _, c in mypy_report[name]} == expected, mypy_report[name]
