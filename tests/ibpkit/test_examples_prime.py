"""The examples reduce through ibpkit.solve at a chosen prime: scan records at
1000003 and at a 63-bit prime check out against closed forms, agree with the
solve_ibps path, carry and validate their prime; reduce.py --prime prints the
same masters at every prime and refuses a bad one cleanly."""

import copy
import json

import pytest

import ibp_solver_num
import ibpkit
from ibpkit import cache
from ibpkit import families
from ibpkit import points
from ibpkit import records as scan_records
from ibpkit import reduction as one_point
from ibpkit import runs
from ibpkit import scan
from ibpkit.cli import scan as scan_command
from ibpkit.cli import main as ibpkit_main

P = 1000003
Q = 2**63 - 25      # the largest prime below 2**63
PRIMES = [pytest.param(P, id="1000003"), pytest.param(Q, id="2^63-25")]


def inv(x, prime):
    return pow(x % prime, -1, prime)


# ---------------------------------------------------------------------------
# records at both primes


@pytest.mark.parametrize("prime", PRIMES)
def test_tadpole_reductions_match_the_closed_form(prime):
    # T(a)/T(1) = (-1)^(a-1) Gamma(a - d/2) / (Gamma(1 - d/2) (a-1)!) msq^(1-a)
    run = runs.make_run("tadpole", 4, 2, targets="I(2) 3;4 I(1) 0 -1", prime=prime)
    record = one_point.reduce_point(run, 11)
    assert record["point"] == points.make_point(families.get_family("tadpole"), 11, prime)
    d, msq = record["point"]["d"], record["point"]["msq"]
    half = d * inv(2, prime) % prime
    for a in (2, 3, 4):
        ratio = prime - 1 if a % 2 == 0 else 1
        for k in range(1, a):
            ratio = ratio * (k - half) % prime * inv(k, prime) % prime * inv(msq, prime) % prime
        assert record["reductions"]["I(%d)" % a] == [ratio]
    assert record["reductions"]["I(1)"] == [1]
    assert record["reductions"]["I(0)"] == record["reductions"]["I(-1)"] == [0]
    assert scan_records.record_damage(record, run) is None
    assert scan_records.record_damage(record) is None


@pytest.mark.parametrize("prime", PRIMES)
def test_box_triangles_reduce_onto_their_bubble(prime):
    # Tri = -2 (d - 3) / ((d - 4) x) * Bub(x) for the channel x of the triangle
    run = runs.make_run("box", 2, 2, True, "corner", prime=prime)
    record = one_point.reduce_point(run, 3)
    assert record["masters"] == ["I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)"]
    assert len(record["reductions"]) == 131
    pt = record["point"]
    d = pt["d"]
    bubble = {"s": "I(1,0,1,0)", "t": "I(0,1,0,1)"}
    channel = {"I(1,1,1,0)": "s", "I(1,0,1,1)": "s", "I(0,1,1,1)": "t", "I(1,1,0,1)": "t"}
    for tri, x in channel.items():
        expected = [0] * 3
        expected[record["masters"].index(bubble[x])] = -2 * (d - 3) * inv((d - 4) * pt[x], prime) % prime
        assert record["reductions"][tri] == expected, tri
    coefficients = [c for v in record["reductions"].values() for c in v]
    assert all(0 <= c < prime for c in coefficients)
    # at the 63-bit prime the residues are spread over the whole field
    assert (max(coefficients) >= P) == (prime == Q)


@pytest.mark.parametrize("family, r, s, symmetries, targets, seed", [
    ("box", 2, 2, True, "corner", 3),
    ("bubble", 2, 2, False, "corner", 5),
    ("dbox", 1, 2, True, "plain", 1),
])
def test_ibpkit_record_equals_the_solve_ibps_record(family, r, s, symmetries, targets, seed):
    run = runs.make_run(family, r, s, symmetries, targets)
    system = cache.load_system(family, r, s, seed, symmetries)
    rows = ibp_solver_num.solve_ibps(system.equations(), False)
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), P)
    from_rows = runs.point_record(run, seed, system, rows)
    assert runs.point_record(run, seed, system, reduction) == from_rows
    assert one_point.reduce_point(run, seed) == from_rows
    assert system.masters(reduction.pivots) == system.masters(rows)
    assert system.unreduced(reduction.pivots) == system.unreduced(rows)


def test_record_of_another_prime_than_the_run_is_refused():
    run = runs.make_run("bubble", 1, 1, prime=Q)
    system = cache.load_system("bubble", 1, 1, 2)
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), P)
    with pytest.raises(ValueError, match="the system is modulo 1000003, the run modulo %d" % Q):
        runs.point_record(run, 2, system, reduction)
    system = cache.load_system("bubble", 1, 1, 2, prime=Q)
    with pytest.raises(ValueError, match="the reduction is modulo 1000003, the run modulo %d" % Q):
        runs.point_record(run, 2, system, reduction)


# ---------------------------------------------------------------------------
# the prime in the run's settings and in the scan file


def test_run_settings_name_the_prime_unless_it_is_the_default():
    default = runs.make_run("bubble", 1, 1)
    assert default.prime == P
    # the settings of scan files written before the prime could be chosen
    assert default.to_json() == {"family": "bubble", "r": 1, "s": 1, "symmetries": False,
                                 "targets": "plain"}
    assert runs.make_run("bubble", 1, 1, prime=P) == default
    assert runs.make_run("bubble", 1, 1, prime=Q).to_json() == dict(default.to_json(), prime=Q)


def test_scan_file_at_a_63_bit_prime_resumes_and_refuses_other_primes(tmp_path):
    run = runs.make_run("bubble", 1, 1, prime=Q)
    out = tmp_path / "scan.jsonl"
    result = scan.run_scan(run, [1, 2], out, None, progress=False)
    assert result.reduced == [1, 2] and not result.failed and not result.damaged
    again = scan.run_scan(run, [1, 2, 3], out, None, progress=False)
    assert again.resumed == [1, 2] and again.reduced == [3] and not again.damaged
    records = scan_records.read_results(out, run)
    assert sorted(records) == [1, 2, 3] and scan_records.read_results(out) == records
    assert all(r["run"]["prime"] == Q for r in records.values())
    for other in (runs.make_run("bubble", 1, 1), runs.make_run("bubble", 1, 1, prime=1000033)):
        with pytest.raises(ValueError, match="a point of another run"):
            scan.run_scan(other, [1], out, None, progress=False)


def set_first_coefficient(value):
    def damage(record):
        next(iter(record["reductions"].values()))[0] = value
    return damage


@pytest.mark.parametrize("damage, with_run, reason", [
    (set_first_coefficient(Q), True, "no int in [0, %d)" % Q),
    (set_first_coefficient(Q), False, "no int in [0, %d)" % Q),
    (set_first_coefficient(-1), True, "no int in [0, %d)" % Q),
    (lambda r: r.update(point=points.make_point(families.get_family("bubble"), 1)), True,
     "is not the one drawn from seed 1"),
    (lambda r: r["point"].update(d=Q), False, "point is not a dict of values modulo %d" % Q),
    (lambda r: r["run"].update(prime=91), False, "run names no prime below 2**63 but 91"),
    (lambda r: r["run"].update(prime="x"), False, 'run names no prime below 2**63 but "x"'),
])
def test_damage_is_judged_modulo_the_records_prime(damage, with_run, reason):
    run = runs.make_run("bubble", 1, 1, prime=Q)
    good = one_point.reduce_point(run, 1)
    assert scan_records.record_damage(good, run) is None and scan_records.record_damage(good) is None
    # a residue modulo Q far above 1000003 is a valid coefficient of this run
    big = copy.deepcopy(good)
    set_first_coefficient(Q - 1)(big)
    assert scan_records.record_damage(big, run) is None and scan_records.record_damage(big) is None
    bad = copy.deepcopy(good)
    damage(bad)
    why = scan_records.record_damage(bad, run if with_run else None)
    assert why is not None and reason in why


# ---------------------------------------------------------------------------
# the command lines


def masters_printed(text):
    lines = text.splitlines()
    start = next(k for k, line in enumerate(lines) if line.startswith("master integrals"))
    return [line.strip() for line in lines[start + 1:] if line.startswith("  ")]


@pytest.mark.parametrize("argv, count", [
    (["box", "--r", "1", "--s", "2"], 3),
    (["dbox", "--symmetries"], 8),
])
def test_reduce_script_prints_the_same_masters_at_both_primes(capsys, argv, count):
    printed = {}
    for prime in (P, Q):
        assert ibpkit_main(["reduce", *argv, "--prime", str(prime)]) == 0
        out = capsys.readouterr().out
        assert "(mod %d)" % prime in out.splitlines()[0]
        printed[prime] = masters_printed(out)
    assert len(printed[P]) == count and printed[P] == printed[Q]


@pytest.mark.parametrize("script", [
    pytest.param(lambda prime: ibpkit_main(["reduce", "box", "--prime", prime]), id="reduce"),
    pytest.param(lambda prime: scan_command.main(["box", "--points", "1", "--scheduler", "serial",
                                          "--prime", prime]), id="scan"),
])
@pytest.mark.parametrize("prime, message", [
    ("91", "91 is not a prime number"),
    ("2", "the prime must lie between 2 and 2**63"),
    ("-7", "the prime must lie between 2 and 2**63"),
    (str(2**63 + 29), "the prime must lie between 2 and 2**63"),
    ("1e6", "'1e6' is not an integer"),
])
def test_bad_prime_is_a_usage_error(tmp_path, monkeypatch, capsys, script, prime, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exc:
        script(prime)
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert "error: argument --prime: " + message in err and "Traceback" not in err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("prime, error, message", [
    (91, ValueError, "91 is not a prime number"),
    (2**63 + 29, ValueError, "between 2 and 2\\*\\*63"),
    (1000003.0, TypeError, "the prime must be an int"),
    (True, TypeError, "the prime must be an int"),
])
def test_make_run_refuses_a_bad_prime(prime, error, message):
    with pytest.raises(error, match=message):
        runs.make_run("bubble", 1, 1, prime=prime)


def test_scan_cli_writes_the_prime_into_its_own_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    argv = ["bubble", "--r", "1", "--s", "1", "--points", "2", "--scheduler", "serial",
            "--prime", str(Q)]
    assert scan_command.main(argv) == 0
    out = tmp_path / ("bubble_r1_s1_p%d.jsonl" % Q)
    assert "2 points, 2 reduced" in capsys.readouterr().out
    records = scan_records.read_results(out, runs.make_run("bubble", 1, 1, prime=Q))
    assert sorted(records) == [1, 2]
    assert json.loads(out.read_text().splitlines()[0])["run"]["prime"] == Q


@pytest.mark.parametrize("point, prime, error", [
    (None, 101, None),
    ({"d": "7/3", "s": 5, "msq": "1/2"}, 101, None),
    ({"d": "7/101", "s": 5, "msq": "1/2"}, 101, "vanishes modulo the prime 101"),
    (None, 100, "not a prime number"),
])
def test_a_run_at_another_prime_is_the_run_made_at_it(point, prime, error):
    run = runs.make_run("bubble", 1, 1, point=point)
    if error is not None:
        with pytest.raises(ValueError, match=error):
            run.at_prime(prime)
        return
    assert run.at_prime(prime) == runs.make_run("bubble", 1, 1, prime=prime, point=point)

