"""Special points: at an exact point whose masters differ from those at a
random point of the same prime, the output says so and the scan's record
carries "special": true; the family's generic masters are never claimed."""

import json

import pytest

from ibpkit import cli, records, reduction, runs
from ibpkit.cli import scan as scan_command

GENERIC_BOX = ["I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)"]


def masters_printed(out):
    lines = out.splitlines()
    at = next(k for k, line in enumerate(lines) if line.startswith("master integrals"))
    count = int(lines[at].rsplit(":", 1)[1])
    return [line.strip() for line in lines[at + 1:at + 1 + count]]


@pytest.mark.parametrize("point, special, masters", [
    ({"d": 4, "s": 1, "t": 2}, True, ["I(1,1,1,1)", "I(0,1,1,1)", "I(1,0,1,1)", "I(1,1,0,1)", "I(1,1,1,0)"]),
    ({"d": 6, "s": 1, "t": 2}, True, ["I(1,1,1,1)", "I(0,1,2,1)", "I(1,0,1,2)", "I(2,1,0,1)", "I(1,2,1,0)"]),
    ({"d": "17/3", "s": 0, "t": 2}, True, ["I(0,1,0,1)"]),
    ({"d": "17/3", "s": 1, "t": 2}, False, GENERIC_BOX),
    ({"d": "17/3", "s": "-5/2", "t": "3/11"}, False, GENERIC_BOX),
])
def test_reduce_says_whether_an_exact_point_is_special(capsys, point, special, masters):
    assert cli.main(["reduce", "box", "--point", json.dumps(point)]) == 0
    out = capsys.readouterr().out
    assert masters_printed(out) == masters
    verdicts = [line for line in out.splitlines() if line.startswith(("special point", "generic point"))]
    assert len(verdicts) == 1
    if special:
        assert verdicts[0].startswith("special point: these masters differ from the 3 at a random point "
                                      "modulo 1000003")
        assert verdicts[0].endswith(": %s; the list above holds at this point only" % ", ".join(GENERIC_BOX))
    else:
        assert verdicts[0] == "generic point: the same masters as at a random point modulo 1000003"


def test_a_seeded_point_is_not_compared(capsys):
    assert cli.main(["reduce", "box", "--point", "5"]) == 0
    out = capsys.readouterr().out
    assert "special point" not in out and "generic point" not in out


def test_a_line_scan_marks_its_special_points(tmp_path, monkeypatch, capsys):
    # d = 2, 3, ..., 7 at s = 1, t = 2: only d = 7 has the generic masters here.
    monkeypatch.chdir(tmp_path)
    argv = ["box", "--point", '{"d": 2, "s": 1, "t": 2}', "--vary", "d", "--points", "6",
            "--targets", "I(1,1,1,0)", "--scheduler", "serial", "--out", "line.jsonl"]
    assert scan_command.main(argv) == 0
    printed = capsys.readouterr()
    assert "6 reduced" in printed.out and "5 special (masters of their own)" in printed.out
    assert "unlucky" not in printed.out + printed.err
    for seed in range(5):
        assert ("point seed %d: special point: its " % seed) in printed.err
    records = [json.loads(line) for line in (tmp_path / "line.jsonl").read_text().splitlines()]
    assert [r.get("special", False) for r in sorted(records, key=lambda r: r["seed"])] == [True] * 5 + [False]
    for record in records:
        assert (record["masters"] == GENERIC_BOX) is ("special" not in record)
    # The records are complete ones: a rerun finds every point.
    assert scan_command.main(argv) == 0
    assert "6 of 6 points already there, 0 to go" in capsys.readouterr().out


@pytest.mark.parametrize("special, damage", [(True, None), (False, "special is not true"),
                                             (1, "special is not true"), ("yes", "special is not true")])
def test_a_record_holds_special_only_as_true(special, damage):
    run = runs.make_run("box", 1, 2, False, "I(1,1,1,0)", point={"d": 4, "s": 1, "t": 2})
    record = reduction.reduce_point(run, 0)
    record["special"] = special
    assert records.record_damage(record, run) == damage
