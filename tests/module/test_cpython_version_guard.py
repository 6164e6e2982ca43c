"""The binding reads CPython 3.11 object layouts (an int's digits, a builtin
function's method definition): built against the headers of another minor
version it must stop with a clear error instead of reading objects wrong."""

import pathlib
import shutil
import subprocess
import sysconfig

import pybind11
import pytest

pytestmark = [pytest.mark.slow, pytest.mark.native_build,
              pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")]

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def headers_claiming(tmp_path):
    """An include directory whose Python.h is this interpreter's, claiming to be 3.MINOR."""
    def make(minor):
        fake = tmp_path / f"py3{minor}"
        fake.mkdir()
        (fake / "Python.h").write_text(
            "#include_next <Python.h>\n"
            "#undef PY_MINOR_VERSION\n"
            f"#define PY_MINOR_VERSION {minor}\n"
            "#undef PY_VERSION_HEX\n"
            f"#define PY_VERSION_HEX 0x03{minor:02X}00F0\n"
        )
        return fake
    return make


def compile_module(include_first):
    command = ["c++", "-std=c++17", "-fsyntax-only"]
    command += [f"-I{d}" for d in include_first]
    command += [f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}",
                f"-I{ROOT / 'src' / 'core'}", str(ROOT / "src" / "module" / "module.cpp")]
    return subprocess.run(command, capture_output=True, text=True)


@pytest.mark.parametrize("minor", [10, 12, 13])
def test_building_against_another_minor_version_stops_with_a_clear_error(headers_claiming, minor):
    result = compile_module([headers_claiming(minor)])
    assert result.returncode != 0
    assert "build it against CPython 3.11" in result.stderr


def test_the_binding_builds_against_3_11(headers_claiming):
    result = compile_module([headers_claiming(11)])
    assert result.returncode == 0, result.stderr
