"""The scripts of examples/ run as a user runs them, from any folder."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("script, args, expect", [
    ("reduce.py", ["box"], ["3 masters", "I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)"]),
    ("scan.py", ["--points", "2", "--out", "scan.jsonl"], ["2 points reduced", '"I(2,1,1,1)": [']),
])
def test_example_runs(tmp_path, script, args, expect):
    out = subprocess.run([sys.executable, str(EXAMPLES / script), *args], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    for text in expect:
        assert text in out.stdout
