"""The scripts of examples/ run as a user runs them, from any folder: reduce.py takes the
family and the options of `python3 -m ibpkit reduce` (the docs pass them), and a mistake is
one line `error: ...`."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(tmp_path, script, args):
    return subprocess.run([sys.executable, str(EXAMPLES / script), *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("script, args, expect", [
    ("reduce.py", ["box"], ["3 masters", "I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)"]),
    # the seed bounds and symmetries as docs/performance.md and docs/scaling.md pass them
    ("reduce.py", ["dbox", "--r", "1", "--s", "2", "--symmetries"], ["41760 equations", "8 masters"]),
    ("reduce.py", ["dbox", "--r", "1", "--s", "2"], ["12 masters"]),
    ("reduce.py", ["bubble", "--r", "0", "--s", "0", "--prime", str(2**63 - 25)],
     ["modulo 9223372036854775783: 3 masters", "I(1,1)"]),
    ("reduce.py", [str(EXAMPLES / "families" / "box1m.yaml"), "--symmetries"], ["4 masters", "I(1,0,0,1)"]),
    ("scan.py", ["--points", "2", "--out", "scan.jsonl"], ["2 points reduced", '"I(2,1,1,1)": [']),
])
def test_example_runs(tmp_path, script, args, expect):
    out = run_example(tmp_path, script, args)
    assert out.returncode == 0, out.stderr
    for text in expect:
        assert text in out.stdout


@pytest.mark.parametrize("args, code, message", [
    (["box", "--r", "-1"], 1, "error: r must lie between 0 and 100"),
    (["box", "--s", "101"], 1, "error: s must lie between 0 and 100"),
    (["missing.yaml"], 1, "error: missing.yaml: cannot read the family file"),
    (["nobox"], 2, "argument FAMILY: invalid choice: 'nobox'"),
    (["box", "--prime", "91"], 2, "argument --prime: 91 is not a prime number"),
    ([], 2, "the following arguments are required: FAMILY"),
])
def test_reduce_example_refuses_a_mistake_in_one_line(tmp_path, args, code, message):
    out = run_example(tmp_path, "reduce.py", args)
    assert out.returncode == code and message in out.stderr and "Traceback" not in out.stderr
    assert out.stdout == "" and list(tmp_path.iterdir()) == []
