"""Exact numerical points: rationals taken into the field, the reduce command's
--point JSON, and scans at an exact point or along a line through it."""

import copy
import io
import json
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import ibpkit
from ibpkit import families
from ibpkit import points
from ibpkit import records
from ibpkit import reduction
from ibpkit import runs
from ibpkit import scan
from ibpkit.cli import scan as scan_command
from ibpkit import systems
from ibpkit import cli
from support import P, Recorder

BOX = families.get_family("box")
BASE = {"d": "17/3", "s": "1", "t": "-3/7"}
BASE_JSON = json.dumps(BASE)


def field(value, prime=P):
    """An exact rational as a residue, written out here apart from the code."""
    value = Fraction(value)
    return value.numerator * pow(value.denominator, -1, prime) % prime


def line_point(k):
    """The exact values of point k of the line t = -3/7 + k through BASE."""
    return {"d": Fraction(17, 3), "s": Fraction(1), "t": Fraction(-3, 7) + k}


# ---------------------------------------------------------------------------
# rationals in the field


@pytest.mark.parametrize("value, prime, expected", [
    (5, P, 5),
    (-3, P, P - 3),
    (np.int64(-2), 7, 5),
    ("+5", 7, 5),
    (" 12 ", 7, 5),
    ("0/5", 7, 0),
    # 17 = 3 and 3^-1 = 5 modulo 7
    (Fraction(17, 3), 7, 1),
    ("17/3", 7, 1),
    # 7^-1 = 8 modulo 11: -3 * 8 = -24 = 9
    (Fraction(-3, 7), 11, 9),
    ("-3/7", 11, 9),
    # read as the rational in lowest terms, 1/2, whose denominator 7 does not divide
    ("7/14", 7, 4),
    ("-3/7", P, (P - 3) * pow(7, -1, P) % P),
    ("123456789012345678901234567890/97", 2**63 - 25,
     123456789012345678901234567890 * pow(97, -1, 2**63 - 25) % (2**63 - 25)),
])
def test_exact_values_map_into_the_field(value, prime, expected):
    assert points.residue("t", value, prime) == expected
    got = points.make_point(BOX, {"d": 2, "s": 3, "t": value}, prime)
    assert got == {"d": 2, "s": 3, "t": expected} and list(got) == ["d", "s", "t"]


def test_a_point_of_mixed_kinds_leaves_the_callers_dict_alone():
    point = {"t": "-3/7", "d": Fraction(17, 3), "s": 1}
    before = copy.deepcopy(point)
    assert points.make_point(BOX, point, 11) == {"d": 2, "s": 1, "t": 9}
    assert point == before and list(point) == ["t", "d", "s"]


@pytest.mark.parametrize("value", ["1/7", Fraction(3, 14), "-5/49", 7 * Fraction(1, 49)])
def test_denominator_vanishing_modulo_the_prime_is_refused(value):
    shown = str(Fraction(value) if not isinstance(value, str) else value)
    with pytest.raises(ValueError, match=r"^the value of t is %s, whose denominator vanishes "
                                         r"modulo the prime 7$" % shown):
        points.make_point(BOX, {"d": 2, "s": 3, "t": value}, 7)
    # the same point is fine at another prime
    assert points.make_point(BOX, {"d": 2, "s": 3, "t": value}, 11)["t"] == field(value, 11)


@pytest.mark.parametrize("value, error, message", [
    (1.5, TypeError, r"value of t must be an int, .* not float 1\.5"),
    (2.0, TypeError, r"value of t .* not float 2\.0"),
    (True, TypeError, r"value of t .* not a bool"),
    (np.bool_(False), TypeError, r"value of t .* not a bool"),
    (None, TypeError, r"value of t .* not NoneType"),
    ([1, 2], TypeError, r"value of t .* not list"),
    ("1.5", ValueError, r"value of t is '1\.5': write an integer or a fraction p/q"),
    ("1e3", ValueError, r"value of t is '1e3'"),
    ("1/2/3", ValueError, r"value of t is '1/2/3'"),
    ("3/-7", ValueError, r"value of t is '3/-7'"),
    ("1 / 2", ValueError, r"value of t is '1 / 2'"),
    ("x", ValueError, r"value of t is 'x'"),
    ("", ValueError, r"value of t is ''"),
    ("\u0663", ValueError, r"value of t is"),          # an Arabic-Indic three
    ("1_000", ValueError, r"value of t is '1_000'"),
    ("1/0", ValueError, r"value of t is '1/0': its denominator is zero"),
    ("1" * 5000, ValueError, r"value of t cannot be read"),
])
def test_bad_values_are_refused_naming_the_variable(value, error, message):
    point = {"d": 2, "s": 3, "t": value}
    with pytest.raises(error, match=message):
        points.make_point(BOX, point, P)
    assert point["t"] is value


@pytest.mark.parametrize("point, message", [
    ({"d": 1, "s": 1}, r"^the point lacks t; a point of box gives d, s, t$"),
    ({"d": 1, "s": 1, "t": 1, "u": 2}, r"^the point has unknown variable\(s\) u; "),
    ({"s": 1, "t": 1, "x": 0, 5: 1}, r"^the point lacks d and has unknown variable\(s\) x, 5; "),
    ({}, r"lacks d, s, t"),
])
def test_missing_and_unknown_variables_are_named(point, message):
    with pytest.raises(ValueError, match=message):
        points.make_point(BOX, point, P)


# ---------------------------------------------------------------------------
# python3 -m ibpkit reduce --point


def reduce_output(capsys, *argv):
    assert cli.main(["reduce", "box", "--r", "1", "--s", "2"] + list(argv)) == 0
    return capsys.readouterr().out.splitlines()


def test_reduce_at_an_exact_point_is_the_reduction_at_its_residues(capsys):
    d, t = field(Fraction(17, 3), 101), field(Fraction(-3, 7), 101)
    exact = reduce_output(capsys, "--point", BASE_JSON, "--prime", "101")
    plain = reduce_output(capsys, "--point", json.dumps({"d": d, "s": 1, "t": t}),
                          "--prime", "101")
    assert exact[0] == ("family box: 1 loop(s), 4 indices; point d=17/3, s=1, t=-3/7 "
                        "(d=%d, s=1, t=%d) (mod 101)" % (d, t))
    assert plain[0] == "family box: 1 loop(s), 4 indices; point d=%d, s=1, t=%d (mod 101)" % (d, t)
    # everything else but the times is the same
    timeless = [line for line in exact if not line.endswith(" s")]
    assert timeless[1:] == [line for line in plain if not line.endswith(" s")][1:]
    assert "master integrals (dots <= 1, numerator power <= 1): 3" in exact
    # an int seed is read as before
    seeded = reduce_output(capsys, "--point", "3")
    assert seeded[0].endswith("point %s (mod %d)" % (", ".join(
        "%s=%d" % kv for kv in points.make_point(BOX, 3).items()), P))


@pytest.mark.parametrize("text, prime, message", [
    ('{"d": 1', P, "the point '{\"d\": 1' is neither an int seed nor a JSON object: Expecting"),
    ("[1, 2]", P, "is neither an int seed nor a JSON object"),
    ("1.5", P, "is neither an int seed nor a JSON object"),
    ("", P, "is neither an int seed nor a JSON object"),
    ('{"d": 1.5, "s": 1, "t": 1}', P, "the value of d must be an int"),
    ('{"d": true, "s": 1, "t": 1}', P, "the value of d must be an int"),
    ('{"d": null, "s": 1, "t": 1}', P, "the value of d must be an int"),
    ('{"d": "1.5", "s": 1, "t": 1}', P, "the value of d is '1.5': write an integer"),
    ('{"d": 1, "s": 1}', P, "the point lacks t"),
    ('{"d": 1, "s": 1, "t": 1, "u": 1}', P, "unknown variable(s) u"),
    ('{"d": 1, "d": 2, "s": 1, "t": 1}', P, "the point gives d more than once"),
    ('{"d": "1/7", "s": 1, "t": 1}', 7, "the value of d is 1/7, whose denominator vanishes "
                                        "modulo the prime 7"),
])
def test_reduce_refuses_a_bad_point_in_one_line(text, prime, message):
    with pytest.raises(SystemExit) as exc:
        cli.main(["reduce", "box", "--point", text, "--prime", str(prime)])
    assert str(exc.value.code).startswith("error: --point: ")
    assert message in str(exc.value.code) and "\n" not in str(exc.value.code)


# ---------------------------------------------------------------------------
# scans at exact points


def check_triangles_exactly(record, exact):
    """The one-loop massless triangles reduce onto the bubble of their
    off-shell channel x: Tri = -2 (d - 3) / ((d - 4) x) * Bub(x), evaluated
    in exact rationals and then taken into the field."""
    d = exact["d"]
    bubble = {"s": "I(1,0,1,0)", "t": "I(0,1,0,1)"}
    channel = {"I(1,1,1,0)": "s", "I(1,0,1,1)": "s", "I(0,1,1,1)": "t", "I(1,1,0,1)": "t"}
    for tri, x in channel.items():
        expected = [0] * len(record["masters"])
        expected[record["masters"].index(bubble[x])] = field(-2 * (d - 3) / ((d - 4) * exact[x]))
        assert record["reductions"][tri] == expected, tri


LINE = runs.make_run("box", 1, 2, True, "corner", point=BASE, vary="t")


@pytest.fixture(scope="module")
def line_records(tmp_path_factory):
    """{k: record} of the points 0 .. 3 of LINE, from a serial scan."""
    out = tmp_path_factory.mktemp("line") / "line.jsonl"
    result = scan.run_scan(LINE, range(4), out, None, progress=False)
    assert result.failed == {} and sorted(result.reduced) == [0, 1, 2, 3]
    return records.read_results(out, LINE)


def test_line_records_are_the_reductions_at_its_exact_points(line_records):
    plain = runs.make_run("box", 1, 2, True, "corner")
    for k, record in line_records.items():
        exact = line_point(k)
        assert record["point"] == {name: field(v) for name, v in exact.items()}
        system = systems.build_system(BOX, 1, 2, exact, True)
        alone = runs.point_record(plain, k, system, ibpkit.solve((system.ptr, system.idx,
                                                                  system.val)))
        assert {key: record[key] for key in ("seed", "point", "masters", "reductions")} == \
            {key: alone[key] for key in ("seed", "point", "masters", "reductions")}
        check_triangles_exactly(record, exact)
        assert record["run"] == dict(plain.to_json(), point={"d": "17/3", "s": "1", "t": "-3/7"},
                                     vary="t")


def test_run_settings_read_back_give_the_same_run():
    settings = LINE.to_json()
    again = runs.make_run(settings["family"], settings["r"], settings["s"],
                          settings["symmetries"], settings["targets"],
                          point=settings["point"], vary=settings["vary"])
    assert again == LINE and again.point_at(5) == LINE.point_at(5)
    single = runs.make_run("box", point={"d": Fraction(34, 6), "s": 1, "t": "-6/14"})
    assert single.to_json()["point"] == {"d": "17/3", "s": "1", "t": "-3/7"}
    assert "vary" not in single.to_json()
    assert single.point_at(0) == single.point_at(9) == LINE.point_at(0)


def test_line_scan_resumes_with_its_missing_points(tmp_path, line_records):
    out = tmp_path / "line.jsonl"
    dump = [json.dumps(line_records[k], separators=(",", ":")) + "\n" for k in range(4)]
    out.write_text(dump[0] + dump[1] + dump[2][:50])
    task = Recorder()
    result = scan.run_scan(LINE, range(4), out, None, task=task, progress=False)
    assert task.calls == [2, 3] == result.reduced and result.resumed == [0, 1]
    assert out.read_text() == "".join(dump)


@pytest.mark.parametrize("other", [
    dict(point=dict(BASE, t="-3/8"), vary="t"),
    dict(point=BASE, vary="s"),
    dict(point=BASE),
    dict(),
])
def test_line_file_is_refused_by_another_run(tmp_path, line_records, other):
    out = tmp_path / "line.jsonl"
    out.write_text(json.dumps(line_records[0]) + "\n")
    run = runs.make_run("box", 1, 2, True, "corner", **other)
    with pytest.raises(ValueError, match="a point of another run"):
        scan.run_scan(run, [0], out, None, progress=False)


def test_record_with_another_point_of_the_line_is_damaged(tmp_path, line_records):
    out = tmp_path / "line.jsonl"
    bad = dict(line_records[2], point=line_records[1]["point"])
    out.write_text("".join(json.dumps(r) + "\n" for r in (line_records[1], bad)))
    stream = io.StringIO()
    task = Recorder()
    result = scan.run_scan(LINE, [1, 2], out, None, task=task, progress=False, stream=stream)
    assert task.calls == [2]
    assert result.damaged == ["%s, line 2: damaged record (point %s is not point 2 of the line "
                              "t = -3/7 + k): ignored, its point counts as missing"
                              % (out, json.dumps(line_records[1]["point"]))]
    assert records.read_results(out, LINE) == {1: line_records[1], 2: line_records[2]}


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(point={"d": 1, "s": 1}), ValueError, "the point lacks t"),
    (dict(point={"d": "1/7", "s": 1, "t": 1}, prime=7), ValueError,
     "whose denominator vanishes modulo the prime 7"),
    (dict(point={"d": 1.0, "s": 1, "t": 1}), TypeError, "the value of d must be"),
    (dict(point='{"d": 1, "s": 1, "t": 1}'), TypeError, "must be a dict, not str"),
    (dict(vary="t"), ValueError, "a line needs a base point"),
    (dict(point=BASE, vary="u"), ValueError, "cannot vary 'u': a point of box has d, s, t"),
    (dict(point=BASE, vary=1), TypeError, "the varied variable must be given by its name"),
])
def test_bad_exact_run_settings_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        runs.make_run("box", 1, 2, **kwargs)


@pytest.mark.parametrize("argv, message", [
    (["--points", "2", "--point", BASE_JSON], "error: --point without --vary is one point"),
    (["--points", "2", "--vary", "t"], "error: --vary needs --point"),
    (["--points", "1", "--point", "7"], "error: --point takes a JSON object"),
    (["--points", "1", "--point", "{bad"], "error: --point: the point '{bad' is neither"),
    (["--points", "2", "--point", BASE_JSON, "--vary", "u"], "error: cannot vary 'u'"),
    (["--points", "1", "--point", '{"d": "1/7", "s": 1, "t": 1}', "--prime", "7"],
     "error: the value of d is 1/7, whose denominator vanishes modulo the prime 7"),
])
def test_scan_cli_refuses_bad_exact_points(tmp_path, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exc:
        scan_command.main(["box"] + argv + ["--scheduler", "serial", "--quiet"])
    assert str(exc.value.code).startswith(message) and "\n" not in str(exc.value.code)
    assert list(tmp_path.iterdir()) == []


def test_scan_cli_along_a_line_and_again(tmp_path, monkeypatch, capsys, line_records):
    monkeypatch.chdir(tmp_path)
    argv = ["box", "--r", "1", "--s", "2", "--symmetries", "--targets", "corner",
            "--point", BASE_JSON, "--vary", "t", "--points", "3", "--scheduler", "serial"]
    assert scan_command.main(argv) == 0
    [out] = tmp_path.iterdir()
    assert out.name.startswith("box_r1_s2_sym_x") and out.suffix == ".jsonl"
    assert records.read_results(out, LINE) == {k: line_records[k] for k in range(3)}
    capsys.readouterr()
    # the same command again finds its file and every point in it
    assert scan_command.main(argv + ["--seed", "1"]) == 0
    assert "2 of 3 points already there, 1 to go" in capsys.readouterr().out
    assert scan_command.main(argv) == 0
    assert "3 of 3 points already there, 0 to go" in capsys.readouterr().out
    assert sorted(records.read_results(out, LINE)) == [0, 1, 2, 3]
    # a single exact point: the line's point 2, in a file of its own
    single = dict(BASE, t="11/7")
    assert scan_command.main(argv[:8] + ["--point", json.dumps(single), "--points", "1",
                                 "--scheduler", "serial", "--quiet"]) == 0
    [new] = set(tmp_path.iterdir()) - {out}
    [record] = records.read_results(new).values()
    assert record["seed"] == 0 and record["point"] == line_records[2]["point"]
    assert record["reductions"] == line_records[2]["reductions"]


# ---------------------------------------------------------------------------
# scan files written before exact points


# Lines written by `python3 -m ibpkit scan bubble --r 1 --s 1 --points 2
# --scheduler serial` (with the options below) before scans took exact points.
OLD_FILES = {
    "targets": (dict(targets="I(2,1) I(1,1)"), """\
{"seed":1,"point":{"d":140893,"s":596855,"msq":888600},"masters":["I(1,1)","I(0,1)","I(1,0)"],\
"reductions":{"I(2,1)":[519921,656358,65746],"I(1,1)":[1,0,0]},"run":{"family":"bubble","r":1,\
"s":1,"symmetries":false,"targets":["I(2,1)","I(1,1)"]}}
{"seed":2,"point":{"d":905037,"s":993871,"msq":890300},"masters":["I(1,1)","I(0,1)","I(1,0)"],\
"reductions":{"I(2,1)":[266519,674127,598849],"I(1,1)":[1,0,0]},"run":{"family":"bubble","r":1,\
"s":1,"symmetries":false,"targets":["I(2,1)","I(1,1)"]}}
"""),
    "prime 101": (dict(prime=101), """\
{"seed":1,"point":{"d":19,"s":74,"msq":99},"masters":["I(1,1)","I(0,1)","I(1,0)"],\
"reductions":{"I(1,1)":[1,0,0],"I(0,1)":[0,1,0],"I(1,0)":[0,0,1]},"run":{"family":"bubble",\
"r":1,"s":1,"symmetries":false,"targets":"plain","prime":101}}
{"seed":2,"point":{"d":9,"s":13,"msq":12},"masters":["I(1,1)","I(0,1)","I(1,0)"],\
"reductions":{"I(1,1)":[1,0,0],"I(0,1)":[0,1,0],"I(1,0)":[0,0,1]},"run":{"family":"bubble",\
"r":1,"s":1,"symmetries":false,"targets":"plain","prime":101}}
"""),
}


@pytest.mark.parametrize("options, text", OLD_FILES.values(), ids=OLD_FILES.keys())
def test_plain_scan_file_from_before_still_resumes(tmp_path, options, text):
    out = tmp_path / "old.jsonl"
    out.write_text(text)
    run = runs.make_run("bubble", 1, 1, **options)
    task = Recorder()
    result = scan.run_scan(run, [1, 2, 3], out, None, task=task, progress=False)
    assert task.calls == [3] and result.resumed == [1, 2] and result.damaged == []
    lines = Path(out).read_text().splitlines()
    assert "\n".join(lines[:2]) + "\n" == text
    assert json.loads(lines[2])["run"] == json.loads(lines[0])["run"] == run.to_json()
    # and the old records are the ones this code writes for those points
    assert [json.loads(line) for line in lines[:2]] == [reduction.reduce_point(run, k) for k in (1, 2)]
