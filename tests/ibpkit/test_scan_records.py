"""ibpkit.scan: a damaged record in the output file is reported and its point
reduced again, and a scan locks its file against a second scan."""

import copy
import fcntl
import io
import threading

import pytest

from ibpkit import families
from ibpkit import points
from ibpkit import primes
from ibpkit import records
from ibpkit import reduction
from ibpkit import runs
from ibpkit import scan
from ibpkit.cli import scan as scan_command
from support import Recorder

P = primes.DEFAULT_PRIME
RUN = runs.make_run("bubble", 1, 1)


@pytest.fixture(scope="module")
def good():
    """{seed: record} of the points 1, 2, 3 of RUN."""
    return {seed: reduction.reduce_point(RUN, seed) for seed in (1, 2, 3)}


def dump(record):
    return scan.json.dumps(record, separators=(",", ":")) + "\n"


def first(record):
    return next(iter(record["reductions"]))


def set_coefficients(value):
    def damage(r):
        r["reductions"][first(r)] = value
    return damage


def set_coefficient(value):
    def damage(r):
        r["reductions"][first(r)][0] = value
    return damage


# (what is damaged, how, words of the reason); every case damages the record
# of point 1, which stands on line 2 of the file
DAMAGED = [
    ("empty reductions", lambda r: r.update(reductions={}), "no reductions"),
    ("reductions a list", lambda r: r.update(reductions=[[1, 0, 0]]), "no reductions"),
    ("no masters", lambda r: r.update(masters=[]), "no master integrals"),
    ("masters missing", lambda r: r.pop("masters"), "missing masters"),
    ("unknown field", lambda r: r.update(done=True), "unknown field done"),
    ("a master no integral", lambda r: r["masters"].__setitem__(0, 5), "masters are not distinct"),
    ("a master twice", lambda r: r["masters"].__setitem__(1, r["masters"][0]),
     "masters are not distinct"),
    ("a master of another family", lambda r: r["masters"].__setitem__(0, "I(1,1,1)"),
     "of 2 exponents"),
    ("oops for coefficients", set_coefficients("oops"), "is not a list of 3 coefficients"),
    ("coefficient list too long", lambda r: r["reductions"][first(r)].append(0),
     "is not a list of 3 coefficients"),
    ("coefficient list too short", lambda r: r["reductions"][first(r)].pop(),
     "is not a list of 3 coefficients"),
    ("coefficient P", set_coefficient(P), "no int in [0, 1000003)"),
    ("coefficient -1", set_coefficient(-1), "no int in [0, 1000003)"),
    ("coefficient 1.0", set_coefficient(1.0), "no int in [0, 1000003)"),
    ("coefficient true", set_coefficient(True), "no int in [0, 1000003)"),
    ("coefficient as text", set_coefficient("1"), "no int in [0, 1000003)"),
    ("target no integral", lambda r: r["reductions"].update({"x": [0, 0, 0]}),
     'reduction of "x", which is no integral'),
    ("seed true", lambda r: r.update(seed=True), "seed true is not an int"),
    ("seed as text", lambda r: r.update(seed="1"), 'seed "1" is not an int'),
    ("point of another seed", lambda r: r.update(point=points.make_point(
        families.get_family("bubble"), 2)), "is not the one drawn from seed 1"),
    ("point missing a value", lambda r: r["point"].pop("d"), "is not the one drawn from seed 1"),
]


@pytest.mark.parametrize("damage, reason", [pytest.param(d, w, id=i) for i, d, w in DAMAGED])
def test_damaged_record_is_reported_and_its_point_redone(tmp_path, good, damage, reason):
    bad = copy.deepcopy(good[1])
    damage(bad)
    out = tmp_path / "scan.jsonl"
    text = dump(good[2]) + dump(bad) + dump(good[3])
    out.write_text(text)
    stream = io.StringIO()
    task = Recorder()
    result = scan.run_scan(RUN, [1, 2, 3], out, None, task=task, progress=False, stream=stream)
    message = "%s, line 2: damaged record (" % out
    assert task.calls == [1] == result.reduced and result.resumed == [2, 3]
    assert len(result.damaged) == 1 and result.damaged[0].startswith(message)
    # a line whose seed is no int names no point: point 1 is redone as missing
    names_point = not isinstance(bad["seed"], (bool, str))
    ending = "ignored, its point counts as missing" if names_point else "ignored"
    assert reason in result.damaged[0] and result.damaged[0].endswith(ending)
    assert stream.getvalue() == result.damaged[0] + "\n"
    # the damaged line stays where it was, the point's new record follows
    assert out.read_text() == text + dump(good[1])
    assert records.read_results(out, RUN) == good
    # a rerun has nothing left to do, and says the damaged line is ignored
    again = Recorder()
    result = scan.run_scan(RUN, [1, 2, 3], out, None, task=again, progress=False, stream=stream)
    assert again.calls == [] and result.damaged == [result.damaged[0]]
    assert result.damaged[0].startswith(message) and result.damaged[0].endswith("ignored")


def test_cli_reports_the_damaged_line_on_stderr(tmp_path, good, capsys):
    bad = copy.deepcopy(good[1])
    bad["reductions"] = {}
    out = tmp_path / "scan.jsonl"
    out.write_text(dump(bad) + dump(good[2]))
    argv = ["bubble", "--r", "1", "--s", "1", "--points", "2", "--scheduler", "serial",
            "--out", str(out)]
    assert scan_command.main(argv) == 0
    printed = capsys.readouterr()
    assert "1 of 2 points already there, 1 to go" in printed.out
    assert "%s, line 1: damaged record (no reductions): ignored, its point counts as missing\n" \
        % out in printed.err
    assert "2 points, 1 reduced" in printed.out
    assert records.read_results(out, RUN) == {1: good[1], 2: good[2]}


def hold(path):
    """An open file holding the scan lock of `path`, as a running scan does."""
    f = open(path, "a")
    fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


def test_locked_file_is_refused_at_once_and_left_alone(tmp_path, good):
    out = tmp_path / "scan.jsonl"
    # the holder is in the middle of writing a line
    text = dump(good[1]) + dump(good[2])[:30]
    out.write_text(text)
    task = Recorder()
    with hold(out):
        with pytest.raises(records.ScanFileBusy, match="another scan holds this file") as exc:
            scan.run_scan(RUN, [1, 2, 3], out, None, task=task, progress=False)
        assert str(exc.value).startswith(str(out))
        with pytest.raises(SystemExit) as stop:
            scan_command.main(["bubble", "--r", "1", "--s", "1", "--points", "3", "--out", str(out), "--quiet"])
        assert str(stop.value.code).startswith("error: %s: another scan holds this file" % out)
    assert task.calls == [] and out.read_text() == text
    # once the holder is gone, the file is free again
    result = scan.run_scan(RUN, [1, 2, 3], out, None, task=task, progress=False)
    assert task.calls == [2, 3] and records.read_results(out, RUN) == good


def test_second_scan_is_refused_while_the_first_runs(tmp_path, good):
    out = tmp_path / "scan.jsonl"
    started, release = threading.Event(), threading.Event()

    def slow(run, seed):
        started.set()
        assert release.wait(60), "the test never released the first scan"
        return reduction.reduce_point(run, seed)

    outcome = {}
    first = threading.Thread(target=lambda: outcome.update(
        result=scan.run_scan(RUN, [1, 2], out, None, task=slow, progress=False)))
    first.start()
    try:
        assert started.wait(60), "the first scan did not start"
        second = Recorder()
        with pytest.raises(records.ScanFileBusy, match="another scan holds this file"):
            scan.run_scan(RUN, [1, 2, 3], out, None, task=second, progress=False)
        assert second.calls == []
    finally:
        release.set()
        first.join(60)
    assert outcome["result"].reduced == [1, 2]
    assert records.read_results(out, RUN) == {1: good[1], 2: good[2]}


@pytest.mark.parametrize("text, expected", [
    ("I( 1, 1 ,1,0 )", ((1, 1, 1, 0),)),
    ("I (1,1,1,0) ; I(2, 1,1,1 )", ((1, 1, 1, 0), (2, 1, 1, 1))),
    (" 1 , 1,1,0 I( 0,1, 0,1)", ((1, 1, 1, 0), (0, 1, 0, 1))),
    ("I(1,1,-1,0) I(1,1,1, -2 )", ((1, 1, -1, 0), (1, 1, 1, -2))),
])
def test_targets_may_hold_blanks(text, expected):
    assert runs.parse_targets(text) == expected


@pytest.mark.parametrize("text", ["I( 1,1", "I(1,1 1)", "I(1,,1)", "1,1)"])
def test_targets_that_cannot_be_read_are_refused(text):
    with pytest.raises(ValueError, match="cannot read target"):
        runs.parse_targets(text)


# (a complete line that is no record, as a crash or a hand edit leaves one; words of the reason)
UNREADABLE = [
    (lambda g: dump(g[1])[:40] + "\n", "not JSON"),
    (lambda g: dump(g[1]).replace('"seed":1,', '"seed":1;'), "not JSON"),
    (lambda g: "garbage\n", "not JSON"),
    (lambda g: '{"seed": 1}\n', "no seed and run"),
    (lambda g: "[1, 2]\n", "no seed and run"),
]


@pytest.mark.parametrize("line, reason", UNREADABLE)
def test_a_complete_line_that_is_no_record_is_reported_and_the_scan_goes_on(tmp_path, good, line, reason):
    out = tmp_path / "scan.jsonl"
    text = dump(good[2]) + line(good) + dump(good[3])
    out.write_text(text)
    stream = io.StringIO()
    task = Recorder()
    result = scan.run_scan(RUN, [1, 2, 3], out, None, task=task, progress=False, stream=stream)
    assert task.calls == [1] == result.reduced and result.resumed == [2, 3]
    assert result.damaged == ["%s, line 2: damaged record (%s): ignored" % (out, reason)]
    assert stream.getvalue() == result.damaged[0] + "\n"
    assert out.read_text() == text + dump(good[1])
    assert records.read_results(out, RUN) == good
