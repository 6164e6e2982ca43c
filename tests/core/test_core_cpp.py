"""Builds the solver core alone, without Python, and runs its C++ tests."""

import os
import pathlib
import shutil
import subprocess

import pytest

pytestmark = pytest.mark.native_build

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_and_run_core_tests(build, build_type, flags, env=None):
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), "-DIBP_BUILD_MODULE=OFF", "-DIBP_BUILD_CORE_TESTS=ON",
         "-DCMAKE_BUILD_TYPE=" + build_type, "-DCMAKE_CXX_FLAGS=" + flags],
        check=True, capture_output=True, env=env,
    )
    subprocess.run(["cmake", "--build", str(build), "-j2"], check=True, capture_output=True, env=env)
    return subprocess.run([str(build / "core_tests")], capture_output=True, text=True, env=env)


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")
def test_core_builds_without_python_and_passes_its_tests(tmp_path):
    result = build_and_run_core_tests(tmp_path / "build", "Release", "-Werror")
    assert result.returncode == 0, result.stderr


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")
@pytest.mark.skipif(os.environ.get("IBP_SANITIZED") == "1", reason="the address sanitizer is preloaded")
def test_core_tests_pass_under_the_thread_sanitizer(tmp_path):
    # The sweeps share rows out among threads; any data race between them is
    # reported here (the core tests run them on 1, 2 and 3 threads).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["TSAN_OPTIONS"] = "halt_on_error=1"
    result = build_and_run_core_tests(tmp_path / "build", "Debug", "-fsanitize=thread -O1 -g", env)
    if result.returncode != 0 and "unexpected memory mapping" in result.stderr:
        pytest.skip("the thread sanitizer cannot run with this kernel's address layout")
    assert result.returncode == 0, result.stderr
    assert "ThreadSanitizer" not in result.stderr
