"""`python3 -m ibpkit solve`: its outputs are written whole or it fails with
one line `error: ...`, leaving the folder as it was; its memory follows the
terms of the file, not the sizes the file declares."""

import ctypes
import os
import pathlib
import resource
import signal
import subprocess
import sys

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

from support import not_sanitized

SYSTEM = sp.csr_array(np.array([[1, 1, 0, 2], [0, 1, 3, 0], [2, 3, 3, 2]], dtype=np.int64))
OLD = b"the old output\n"


def drop_root_overrides():
    """In a child run as root: give up the capabilities that let root write
    into a folder whose mode forbids it, so that a read-only folder is one."""
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if libc.prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                raise OSError(ctypes.get_errno(), "prctl")


def file_size_limit(limit):
    """A disk that is full after `limit` bytes of each file: writes past it fail with EFBIG."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def run_solve(cwd, *args, preexec=None):
    return subprocess.run([sys.executable, "-m", "ibpkit", "solve", *args], capture_output=True,
                          text=True, cwd=cwd, preexec_fn=preexec, timeout=300)


def listing(folder):
    return {p.relative_to(folder).as_posix(): (p.read_bytes() if p.is_file() else None)
            for p in sorted(pathlib.Path(folder).rglob("*"))}


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "system.mtx"
    scipy.io.mmwrite(str(path), SYSTEM, field="integer", symmetry="general")
    return path


def assert_one_error_line(run, *texts):
    assert run.returncode != 0
    assert run.stdout == ""
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: "), run.stderr
    for text in texts:
        assert text in lines[0], run.stderr


def make_readonly(folder):
    """A read-only folder `folder` that holds an old out.mtx; returns that file."""
    folder.mkdir()
    (folder / "out.mtx").write_bytes(OLD)
    folder.chmod(0o555)
    return folder / "out.mtx"


# (how the target is made from the folder, the child's set-up, texts of the error)
BAD_TARGETS = [
    pytest.param(lambda d: d / "sub", None, ["sub", "it is a folder"], id="directory"),
    pytest.param(lambda d: pathlib.Path("/dev/full"), None, ["/dev/full", "not a regular file"],
                 id="dev-full"),
    pytest.param(lambda d: d / "missing" / "out.mtx", None, ["the folder", "missing", "does not exist"],
                 id="missing-folder"),
    pytest.param(lambda d: d / "system.mtx", None, ["system.mtx", "it is the input"], id="the-input"),
    pytest.param(lambda d: d / "." / "system.mtx", None, ["it is the input"], id="the-input-by-another-path"),
    pytest.param(lambda d: make_readonly(d / "ro"), drop_root_overrides, ["out.mtx", "Permission denied"], id="read-only-folder"),
    pytest.param(lambda d: d / "out.mtx", file_size_limit(64), ["out.mtx", "File too large"], id="full-disk"),
]


@pytest.mark.parametrize("target, preexec, texts", BAD_TARGETS)
def test_an_output_that_cannot_be_written_fails_with_one_line_and_leaves_the_folder(
        tmp_path, source, target, preexec, texts):
    (tmp_path / "sub").mkdir()
    out = target(tmp_path)
    if out.parent == tmp_path and not out.exists():
        out.write_bytes(OLD)  # an old output stays as it was
    before = listing(tmp_path)
    try:
        run = run_solve(tmp_path, str(source), "--out", str(out), preexec=preexec)
    finally:
        (tmp_path / "ro").exists() and (tmp_path / "ro").chmod(0o755)
    assert_one_error_line(run, *texts)
    assert listing(tmp_path) == before


def test_a_good_run_replaces_both_outputs_and_leaves_no_temporary_file(tmp_path, source):
    (tmp_path / "out.mtx").write_bytes(OLD)
    run = run_solve(tmp_path, str(source), "--out", "out.mtx")
    assert run.returncode == 0, run.stderr
    assert sorted(listing(tmp_path)) == ["out.mtx", "out.pivots.txt", "system.mtx"]
    rows = scipy.io.mmread(str(tmp_path / "out.mtx"))
    assert rows.shape == (3, 4) and rows.nnz > 0
    assert np.loadtxt(tmp_path / "out.pivots.txt", dtype=np.int64).tolist() == [1, 2, 4]


def write_mtx(path, header, lines):
    path.write_text("%%MatrixMarket matrix coordinate integer general\n" + header + "\n"
                    + "".join(line + "\n" for line in lines))


@pytest.mark.parametrize("header, lines, texts", [
    ("1 3 2", ["1 1 3", "1 2 99999999999999999999999"], ["bad.mtx", "Integer out of range"]),
    ("1 3 2", ["1 1 3", "1 2 -99999999999999999999999"], ["bad.mtx", "Integer out of range"]),
    ("1 3 2", ["1 1 3"], ["bad.mtx"]),
    ("1 3 1", ["1 4 3"], ["bad.mtx"]),
])
def test_a_damaged_matrix_market_file_gives_one_error_line(tmp_path, header, lines, texts):
    write_mtx(tmp_path / "bad.mtx", header, lines)
    run = run_solve(tmp_path, "bad.mtx")
    assert_one_error_line(run, *texts)
    assert listing(tmp_path) == {"bad.mtx": (tmp_path / "bad.mtx").read_bytes()}


def test_an_empty_result_is_a_matrix_of_integers(tmp_path):
    # 1000003 * x1 = 0 modulo 1000003: no row is left.
    write_mtx(tmp_path / "zero.mtx", "1 2 1", ["1 2 1000003"])
    run = run_solve(tmp_path, "zero.mtx", "--out", "out.mtx")
    assert run.returncode == 0, run.stderr
    text = (tmp_path / "out.mtx").read_text()
    assert text.splitlines()[0] == "%%MatrixMarket matrix coordinate integer general"
    assert text.splitlines()[-1] == "0 2 0"
    assert scipy.io.mmread(str(tmp_path / "out.mtx")).shape == (0, 2)
    assert "0 pivots, 1 masters" in run.stdout


def address_space_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


@not_sanitized
@pytest.mark.parametrize("rows, cols, lines, pivots, masters", [
    # Sizes far beyond the terms: memory follows the terms.
    (1, 10**8, ["1 1 1", "1 100000000 1"], [1], 1),
    (10**9, 10**12, ["7 5 1", "7 999999999999 2", "900000000 999999999999 1"], [5, 999999999999], 0),
    (2, 2**40 + 5, ["1 1 1", "1 1099511627780 1", "2 2147483647 1", "2 1099511627780 3"],
     [1, 2147483647], 1),
])
def test_declared_sizes_and_large_columns_cost_no_memory(tmp_path, rows, cols, lines, pivots, masters):
    write_mtx(tmp_path / "wide.mtx", "%d %d %d" % (rows, cols, len(lines)), lines)
    # NumPy, SciPy and the interpreter map far less than this; a table over the
    # declared columns or rows would not fit.
    run = run_solve(tmp_path, "wide.mtx", "--out", "out.mtx", preexec=address_space_limit(2**31))
    assert run.returncode == 0, run.stderr
    assert "%d pivots, %d masters" % (len(pivots), masters) in run.stdout
    assert np.loadtxt(tmp_path / "out.pivots.txt", dtype=np.int64, ndmin=1).tolist() == pivots
    assert scipy.io.mmread(str(tmp_path / "out.mtx")).shape == (len(pivots), cols)


# The other commands' outputs: refused before any work, in one line.
OTHER_COMMANDS = [
    ["scan", "bubble", "--r", "1", "--s", "1", "--points", "2", "--scheduler", "serial", "--quiet"],
    ["reconstruct", "bubble", "--r", "1", "--s", "1", "--targets", "I(1,1)", "--scheduler", "serial",
     "--quiet"],
]


@pytest.mark.parametrize("argv", OTHER_COMMANDS, ids=lambda a: a[0])
@pytest.mark.parametrize("target, texts", [
    ("sub", ["sub", "it is a folder"]),
    ("/dev/full", ["/dev/full", "not a regular file"]),
    ("missing/out.x", ["the folder", "missing", "does not exist"]),
], ids=["directory", "dev-full", "missing-folder"])
def test_scan_and_reconstruct_refuse_an_output_up_front(tmp_path, argv, target, texts):
    (tmp_path / "sub").mkdir()
    before = listing(tmp_path)
    run = subprocess.run([sys.executable, "-m", "ibpkit", *argv, "--out", target], capture_output=True,
                         text=True, cwd=tmp_path, timeout=300)
    assert run.returncode != 0 and "Traceback" not in run.stderr
    lines = [line for line in run.stderr.splitlines() if line.startswith("error: ")]
    assert len(lines) == 1 and all(text in lines[0] for text in texts), run.stderr
    assert listing(tmp_path) == before


@pytest.mark.parametrize("argv, out", [
    (OTHER_COMMANDS[0], "scan.jsonl"),
    (OTHER_COMMANDS[1], "formulas.json"),
], ids=["scan", "reconstruct"])
def test_scan_and_reconstruct_fail_in_one_line_on_a_full_disk(tmp_path, argv, out):
    run = subprocess.run([sys.executable, "-m", "ibpkit", *argv, "--out", out], capture_output=True,
                         text=True, cwd=tmp_path, timeout=300, preexec_fn=file_size_limit(64))
    assert run.returncode != 0 and "Traceback" not in run.stderr, run.stderr
    assert run.stderr.splitlines()[-1].startswith("error: cannot write %s: File too large" % out)
    # The reconstruction leaves nothing; the scan keeps no partial line.
    assert not (tmp_path / out).exists() or b"\n" not in (tmp_path / out).read_bytes()
