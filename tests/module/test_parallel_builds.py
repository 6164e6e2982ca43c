"""Two builds of one checkout at once: each configures and compiles in a
folder of its own, so neither breaks the other, and neither leaves a build
folder in the source tree for the next one to trip over."""

import pathlib
import shutil
import subprocess
import sys

import pytest

pytestmark = [pytest.mark.slow, pytest.mark.native_build,
              pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")]

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def checkout(tmp_path):
    """A copy of the sources, as a fresh clone would hold them."""
    copy = tmp_path / "checkout"
    shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns(
        "build", ".git", "__pycache__", "*.egg-info", ".pytest_cache", ".hypothesis"))
    return copy


def test_two_wheels_built_at_once_from_one_checkout_both_succeed(checkout, tmp_path):
    builds = []
    for name in ("first", "second"):
        out = tmp_path / name
        builds.append((out, subprocess.Popen(
            [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
             "-q", "-w", str(out), str(checkout)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
    # both waited for before any assertion: a build left running would
    # outlive the test and warn in a later one
    logs = [build.communicate()[0] for _, build in builds]
    for (out, build), log in zip(builds, logs):
        assert build.returncode == 0, log
        assert len(list(out.glob("ibp_solver_num-*.whl"))) == 1, log
    assert not (checkout / "build").exists()
