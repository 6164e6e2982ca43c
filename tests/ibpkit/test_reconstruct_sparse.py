"""The reconstruction's sparse method, its choice between the dense ansatz
and sparse interpolation, the refusal of a dense system that cannot fit,
and the points file that lets an interrupted reconstruction resume."""

import io
import json

import pytest
import sympy

from ibpkit import point_store, reduction
from ibpkit.reconstruct import methods
from ibpkit.reconstruct import driver as rc
from ibpkit.reconstruct.ansatz import Degrees
from ibpkit.errors import ReconstructionError
from ibpkit.runs import make_run
from ibpkit.sampler import Sampler
from ibpkit.cli import main

BOX_TARGETS = "I(1,1,1,0);I(2,0,1,0);I(2,1,1,0)"
RUNS = {
    "tadpole": ("tadpole", "I(2);I(3)", 2, 1),          # d alone
    "bubble": ("bubble", "I(2,1);I(3,1)", 2, 1),        # d and msq/s
    "box": ("box", BOX_TARGETS, 1, 1),                  # d and t/s, zero coefficients
}


def formulas(result):
    return {t: {m: sympy.sympify(str(e)) for m, e in row.items()}
            for t, row in result.reductions.items()}


def run(name, **kwargs):
    family, targets, r, s = RUNS[name]
    kwargs.setdefault("seed", 5)
    return rc.reconstruct(make_run(family, r, s, targets=targets), progress=False, **kwargs)


@pytest.mark.parametrize("name", list(RUNS))
def test_sparse_method_gives_the_dense_formulas(name):
    dense, sparse = run(name, method="dense"), run(name, method="sparse")
    assert (dense.method, sparse.method) == ("dense", "sparse")
    assert dense.masters == sparse.masters
    for t, row in formulas(dense).items():
        for m, e in row.items():
            assert sympy.cancel(e - formulas(sparse)[t][m]) == 0, (t, m)


def degrees(num, den, zero=False):
    """Degrees of a coefficient in d and three ratios, each polynomial with
    the given degree in every variable and in all."""
    nvars = 4
    return Degrees((num,) * nvars, -1 if zero else num * 2, (den,) * nvars, den * 2,
                      num * 2, den * 2)


@pytest.mark.parametrize("coefficients, method, chosen", [
    ([degrees(1, 1)], "auto", "dense"),             # a handful of unknowns
    ([degrees(6, 4), degrees(0, 0, True)], "auto", "sparse"),   # thousands of them
    ([degrees(6, 4)], "dense", "dense"),
    ([degrees(1, 1)], "sparse", "sparse"),
])
def test_the_method_with_fewer_points_is_chosen(coefficients, method, chosen):
    assert methods.choose_method(coefficients, method, 4) == chosen


def test_a_dense_system_that_cannot_fit_is_refused_before_it_starts(monkeypatch):
    monkeypatch.setattr(methods.memory, "available_memory", lambda: 10**9)
    big = [degrees(10, 6)]          # 9,082 unknowns
    with pytest.raises(ReconstructionError, match=r"9082 unknowns: its system needs about "
                                                     r"4.0 GB, and 1.0 GB are free"):
        methods.choose_method(big, "dense", 4)
    assert methods.choose_method(big, "auto", 4) == "sparse"


def test_a_sparse_run_that_cannot_fit_is_refused_before_its_points(monkeypatch):
    # refused up front from the least points the method needs, before each
    # stage from the points it asks for, and in a run before its first point
    monkeypatch.setattr(methods.memory, "available_memory", lambda: 10**6)
    big = [degrees(10, 6)] * 248
    with pytest.raises(ReconstructionError, match=r"the sparse method needs at least \d+ points "
                                                     r"a prime: \d+ points of 248 coefficients "
                                                     r"need about [0-9.]+ GB"):
        methods.choose_method(big, "sparse", 4)
    with pytest.raises(ReconstructionError, match=r"stage: 1000000 points of 248 coefficients "
                                                     r"need about 19.8 GB for their values, and "
                                                     r"0.0 GB are free"):
        methods.check_sparse_memory(10**6, 248, "stage")
    monkeypatch.setattr(methods.memory, "available_memory", lambda: 1)
    with pytest.raises(ReconstructionError, match="points of 9 coefficients need about"):
        run("box", method="sparse")


def test_method_must_be_known():
    with pytest.raises(ValueError, match="method must be auto, dense or sparse"):
        run("box", method="fast")


def test_serial_points_are_reduced_one_per_batch():
    sampler = Sampler(make_run("box", 1, 1, False, BOX_TARGETS))
    assert sampler.batches([(1,), (2,), (3,)]) == [[(1,)], [(2,)], [(3,)]]


def test_glue_counts_to_the_stage_whose_values_it_works_on():
    # a clock that moves only when told: the time between two reductions is
    # the work on the first one's values
    from ibpkit.reconstruct.blackbox import Ledger

    clock = [0.0]
    sampler = Ledger(progress=False, clock=lambda: clock[0])

    def reduce(points, arrived):
        clock[0] += 5
        return [[] for _ in points]

    sampler.begin("a")
    clock[0] += 1
    sampler.evaluate(reduce, [{}], "b")
    clock[0] += 2
    sampler.evaluate(reduce, [{}], "c")
    clock[0] += 3
    sampler.finish()
    assert {k: v["glue_seconds"] for k, v in sampler.stages.items()} == {"a": 1, "b": 2, "c": 3}
    assert {k: v["reduce_seconds"] for k, v in sampler.stages.items()} == {"a": 0, "b": 5, "c": 5}
    assert sampler.glue_seconds == 6 and sampler.reduce_seconds == 10


# ---------------------------------------------------------------------------
# the points file


def test_a_rerun_reads_every_point_from_the_points_file(tmp_path):
    path = tmp_path / "points.jsonl"
    first = run("box", method="sparse", points_file=str(path), seed=None)
    again = run("box", method="sparse", points_file=str(path), seed=None)
    assert first.points > 0 and first.resumed == 0
    assert again.points == 0 and again.resumed == first.points + first.check_points
    assert again.reductions == first.reductions and again.primes == first.primes


def test_an_interrupted_run_resumes_without_redoing_its_points(tmp_path, monkeypatch):
    path = tmp_path / "points.jsonl"
    whole = run("box", method="sparse")
    calls = []
    reduce_at = reduction.reduce_at

    def stopped_after_ten(*args):
        if len(calls) == 10:
            raise KeyboardInterrupt
        calls.append(1)
        return reduce_at(*args)

    monkeypatch.setattr(reduction, "reduce_at", stopped_after_ten)
    with pytest.raises(KeyboardInterrupt):
        run("box", method="sparse", points_file=str(path))
    monkeypatch.setattr(reduction, "reduce_at", reduce_at)
    resumed = run("box", method="sparse", points_file=str(path))
    assert resumed.resumed == 10
    assert resumed.points + resumed.resumed == whole.points
    assert resumed.reductions == whole.reductions


@pytest.mark.parametrize("damage", [
    lambda line: line.replace('"row":[', '"row":[1'),          # a coefficient changed
    lambda line: line[:len(line) // 2],                         # cut in the middle
    lambda line: "{}",
    lambda line: line.replace('"sum":"', '"sum":"0'),
])
def test_a_damaged_record_is_reported_and_its_point_reduced_again(tmp_path, damage):
    path = tmp_path / "points.jsonl"
    first = run("box", method="sparse", points_file=str(path))
    lines = path.read_text().splitlines()
    lines[3] = damage(lines[3])
    path.write_text("\n".join(lines) + "\n")
    stream = io.StringIO()
    family, targets, r, s = RUNS["box"]
    again = rc.reconstruct(make_run(family, r, s, targets=targets), progress=True, stream=stream, seed=5,
                           method="sparse", points_file=str(path))
    assert "line 4: damaged point record: ignored, its point is reduced again" in stream.getvalue()
    assert again.points == 1 and again.reductions == first.reductions


def test_an_interrupted_last_line_is_cut_off(tmp_path):
    path = tmp_path / "points.jsonl"
    first = run("box", method="sparse", points_file=str(path))
    text = path.read_text()
    path.write_text(text + text.splitlines()[2][:40])          # no newline: a write cut short
    again = run("box", method="sparse", points_file=str(path))
    assert again.points == 0 and again.reductions == first.reductions
    assert path.read_text() == text


def test_the_points_file_of_another_run_is_refused(tmp_path):
    path = tmp_path / "points.jsonl"
    run("box", method="sparse", points_file=str(path))
    before = path.read_bytes()
    with pytest.raises(point_store.PointStoreError, match="holds the points of another run"):
        run("box", method="sparse", points_file=str(path), seed=6)
    assert path.read_bytes() == before


def test_a_points_file_is_held_by_one_run_at_a_time(tmp_path):
    path = tmp_path / "points.jsonl"
    settings = {"family": "box"}
    held = point_store.PointStore(str(path), settings)
    try:
        with pytest.raises(point_store.PointStoreError, match="another reconstruction holds"):
            point_store.PointStore(str(path), settings)
    finally:
        held.close()


def test_cli_resumes_from_its_points_file(tmp_path, capsys):
    out, points = tmp_path / "box.json", tmp_path / "box.jsonl"
    argv = ["reconstruct", "box", "--r", "1", "--s", "1", "--targets", BOX_TARGETS,
            "--scheduler", "serial", "--method", "sparse", "--points-file", str(points),
            "--out", str(out)]
    assert main(argv) == 0
    first = json.loads(out.read_text())
    assert main(argv) == 0
    again = json.loads(out.read_text())
    assert again["reductions"] == first["reductions"] and again["points"] == 0
    assert first["method"] == "sparse"
    assert "stages" in first and all(s["points"] >= 0 for s in first["stages"].values())


def test_progress_says_what_each_phase_found():
    stream = io.StringIO()
    family, targets, r, s = RUNS["bubble"]
    rc.reconstruct(make_run(family, r, s, targets=targets), progress=True, stream=stream, seed=5, method="sparse")
    text = stream.getvalue()
    lines = text.splitlines()
    for start in ("degrees: ", "denominators: up to ", "numerators: up to "):
        assert any(line.startswith(start) for line in lines), start
    assert any(line.startswith("degrees: ") and line.endswith(": sparse") for line in lines)
    assert "check: points" in text


@pytest.mark.parametrize("name, method", [("bubble", "sparse"), ("box", "sparse"), ("box", "dense")])
def test_numbers_one_prime_cannot_read_take_another(monkeypatch, name, method):
    # rational reconstruction made to fail below two primes' modulus: the
    # later prime (terms known, one point a term; or the dense ansatz again)
    # gives the same formulas, checked once
    once = run(name, method=method)
    assert len(once.primes) == 1
    real_read, real_check, checked = rc.rational_reconstruct, rc.check, []
    monkeypatch.setattr(rc, "rational_reconstruct",
                        lambda v, modulus: real_read(v, modulus) if modulus > 2**64 else None)
    monkeypatch.setattr(rc, "check", lambda result, *args: (checked.append(list(result.primes)),
                                                            real_check(result, *args))[1])
    stream = io.StringIO()
    family, targets, r, s = RUNS[name]
    again = rc.reconstruct(make_run(family, r, s, targets=targets), progress=True, stream=stream, seed=5,
                           method=method)
    assert len(again.primes) == 2 and checked == [again.primes]
    assert formulas(again) == formulas(once)
    assert "prime 2" in stream.getvalue()


def test_formulas_that_fail_their_check_are_not_retried_past_a_prime_that_changes_nothing(
        monkeypatch):
    calls = []

    def fail(result, *args):
        calls.append(list(result.primes))
        raise rc.CheckFailed("1 formula value(s) differ from a direct reduction (made up)")

    monkeypatch.setattr(rc, "check", fail)
    with pytest.raises(rc.CheckFailed, match="made up"):
        run("bubble", method="sparse")
    assert len(calls) == 1 and len(calls[0]) == 1      # one check; prime 2 confirmed the numbers
