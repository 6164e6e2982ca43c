"""The many-points scan of ibpkit.scan: reductions, output file, resuming,
Dask clusters (local, separately started, with a worker killed)."""

import functools
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import dask
import pytest
from distributed import Client, LocalCluster

from ibpkit import families
from ibpkit.cluster import cluster_dashboard
from ibpkit import points
from ibpkit import primes
from ibpkit import records
from ibpkit import reduction
from ibpkit import runs
from ibpkit import scan
from ibpkit.cli import scan as scan_command

from support import P, Recorder, die_once
SCRIPT = ["-m", "ibpkit", "scan"]


inv = primes.inverse_mod


def lines(path):
    """The file's lines, sorted: runs that write the same points in another
    order give the same list."""
    return sorted(Path(path).read_text().splitlines())


def serial_lines(tmp_path, run, seeds, name="serial.jsonl"):
    out = tmp_path / name
    scan.run_scan(run, seeds, out, None, progress=False)
    return lines(out)


def check_box_triangles(record):
    """The one-loop massless triangles reduce onto the bubble of their
    off-shell channel x (s or t), with propagators 1/l^2:
    Tri = -2 (d - 3) / ((d - 4) x) * Bub(x)."""
    pt = record["point"]
    d = pt["d"]
    bubble = {"s": "I(1,0,1,0)", "t": "I(0,1,0,1)"}
    channel = {"I(1,1,1,0)": "s", "I(1,0,1,1)": "s", "I(0,1,1,1)": "t", "I(1,1,0,1)": "t"}
    for tri, x in channel.items():
        expected = [0] * len(record["masters"])
        expected[record["masters"].index(bubble[x])] = -2 * (d - 3) * inv((d - 4) * pt[x]) % P
        assert record["reductions"][tri] == expected, tri


@pytest.fixture(scope="module")
def client():
    """Two worker processes on loopback, one thread each."""
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      **cluster_dashboard()) as cluster, Client(cluster) as c:
        yield c


# ---------------------------------------------------------------------------
# one point


def test_tadpole_reductions_match_the_closed_form():
    # T(a)/T(1) = (-1)^(a-1) Gamma(a - d/2) / (Gamma(1 - d/2) (a-1)!) msq^(1-a);
    # the solver leaves some pivots unscaled, so this also checks the division
    run = runs.make_run("tadpole", 4, 2, targets="I(2) 3;4 I(1) 0 -1")
    record = reduction.reduce_point(run, 11)
    d, msq = record["point"]["d"], record["point"]["msq"]
    assert record["masters"] == ["I(1)"]
    half = d * inv(2) % P
    for a in (2, 3, 4):
        ratio = P - 1 if a % 2 == 0 else 1
        for k in range(1, a):
            ratio = ratio * (k - half) % P * inv(k) % P * inv(msq) % P
        assert record["reductions"]["I(%d)" % a] == [ratio]
    # a master maps onto itself, integrals of the zero sector vanish
    assert record["reductions"]["I(1)"] == [1]
    assert record["reductions"]["I(0)"] == record["reductions"]["I(-1)"] == [0]
    assert list(record["reductions"]) == ["I(2)", "I(3)", "I(4)", "I(1)", "I(0)", "I(-1)"]
    assert record["seed"] == 11 and record["point"] == points.make_point(families.get_family("tadpole"), 11)
    assert record["run"] == {"family": "tadpole", "r": 4, "s": 2, "symmetries": False,
                             "targets": ["I(2)", "I(3)", "I(4)", "I(1)", "I(0)", "I(-1)"]}


@pytest.mark.parametrize("targets, expected", [
    # one integral per non-zero sector: box, four triangles, two bubbles
    ("plain", 7),
    # dots <= 2, numerator power <= 1
    ("corner", 131),
])
def test_target_sets_of_the_box(targets, expected):
    record = reduction.reduce_point(runs.make_run("box", 2, 2, True, targets), 3)
    assert len(record["reductions"]) == expected
    assert record["masters"] == ["I(1,1,1,1)", "I(0,1,0,1)", "I(1,0,1,0)"]
    check_box_triangles(record)


def test_reduction_onto_an_unreduced_non_master_is_refused():
    # with s = 1 the seeds leave a one-numerator integral of the top sector
    # unreduced, and some integral of the corner reduces onto it
    run = runs.make_run("dbox", 1, 1, False, "corner")
    with pytest.raises(ValueError, match=r"which the seeds leave unreduced and which is no master"):
        reduction.reduce_point(run, 1)


@pytest.mark.parametrize("args, error, message", [
    (("box", 1, 2, False, "2,1,1"), ValueError, r"target I\(2,1,1\) needs 4 integer exponents"),
    (("box", 1, 2, False, "2,1,x,1"), ValueError, "cannot read target"),
    (("box", 1, 2, False, "I(2,1,1,1"), ValueError, "cannot read target"),
    (("box", 1, 2, False, " ;; "), ValueError, "no target integrals"),
    (("box", 1, 2, False, []), ValueError, "no target integrals"),
    (("box", 1, 2, False, "3,1,1,1"), ValueError, "outside the corner"),
    (("box", 1, 2, False, "1,1,1,-2"), ValueError, "outside the corner"),
    (("box", 1, 2, False, "2,1,1,1;I(2,1,1,1)"), ValueError, "given twice"),
    (("dbox", 1, 2, False, "1,1,1,1,1,1,1,1,0"), ValueError, "positive power"),
    (("box", 1, 2, False, 7), TypeError, "targets must be a string"),
    (("box", 1, 2, False, [(2, 1, 1, 1.0)]), ValueError, "needs 4 integer exponents"),
    (("box", -1, 2, False, "plain"), ValueError, "between 0 and 100"),
    (("box", 1, True, False, "plain"), TypeError, "s must be an int"),
    (("box", 1, 2, "yes", "plain"), TypeError, "symmetries must be a bool"),
    (("triangle", 1, 2, False, "plain"), ValueError, "unknown family"),
])
def test_bad_run_settings_are_refused(args, error, message):
    with pytest.raises(error, match=message):
        runs.make_run(*args)


# ---------------------------------------------------------------------------
# output file and resuming (serial)


def test_interrupted_file_resumes_with_the_missing_points(tmp_path):
    run = runs.make_run("box", 1, 2, False, "corner")
    seeds = list(range(5, 13))
    reference = serial_lines(tmp_path, run, seeds)
    # a run stopped during the write of its fourth line
    out = tmp_path / "scan.jsonl"
    text = (tmp_path / "serial.jsonl").read_text().splitlines(keepends=True)
    head = "".join(text[:3])
    out.write_text(head + text[3][:40])
    task = Recorder()
    result = scan.run_scan(run, seeds, out, None, task=task, progress=False)
    assert task.calls == seeds[3:] == result.reduced
    assert result.resumed == seeds[:3] and result.failed == {}
    assert out.read_text().startswith(head)
    assert lines(out) == reference
    # a second run finds everything there
    again = Recorder()
    result = scan.run_scan(run, seeds, out, None, task=again, progress=False)
    assert again.calls == [] and result.resumed == seeds and lines(out) == reference
    # more points later: only the new ones are reduced
    more = Recorder()
    scan.run_scan(run, seeds + [40, 41], out, None, task=more, progress=False)
    assert more.calls == [40, 41]
    assert sorted(records.read_results(out)) == seeds + [40, 41]


def test_failed_point_is_reported_not_written_and_redone_on_rerun(tmp_path):
    run = runs.make_run("bubble", 1, 1)
    out = tmp_path / "scan.jsonl"
    result = scan.run_scan(run, [1, 2, 3], out, None, task=Recorder(fail={2}), progress=False)
    assert result.reduced == [1, 3]
    assert result.failed == {2: "ValueError: the point makes an identity coefficient singular"}
    assert sorted(records.read_results(out)) == [1, 3]
    task = Recorder()
    scan.run_scan(run, [1, 2, 3], out, None, task=task, progress=False)
    assert task.calls == [2]
    assert lines(out) == serial_lines(tmp_path, run, [1, 2, 3], "reference.jsonl")


@pytest.mark.parametrize("content, message", [
    # a complete line that is not a record: the file is not a scan's
    ('\n{"seed": 1}\n', "line 2: not a scan record"),
    ('not json\n{"seed": 1, "run": {}}', "line 1: not a scan record"),
    ('[1, 2]\n', "line 1: not a scan record"),
    # a point of other settings: mixing them would corrupt the scan
    (None, "a point of another run"),
])
def test_foreign_file_is_refused_and_left_alone(tmp_path, content, message):
    out = tmp_path / "scan.jsonl"
    if content is None:
        scan.run_scan(runs.make_run("bubble", 1, 1), [1], out, None, progress=False)
        content = out.read_text()
    else:
        out.write_text(content)
    with pytest.raises(ValueError, match=message):
        scan.run_scan(runs.make_run("bubble", 1, 2), [1, 2], out, None, progress=False)
    assert out.read_text() == content


@pytest.mark.parametrize("seeds, error", [([1, 2, 1], ValueError), ([1, 2.0], TypeError)])
def test_bad_seeds_are_refused(tmp_path, seeds, error):
    with pytest.raises(error):
        scan.run_scan(runs.make_run("bubble", 1, 1), seeds, tmp_path / "x.jsonl", None)
    assert not (tmp_path / "x.jsonl").exists()


@pytest.mark.parametrize("argv, message", [
    (["box", "--points", "-1"], "--points must be non-negative"),
    (["box", "--points", "3", "--workers", "0"], "--workers must be at least 1"),
    (["box", "--points", "3", "--targets", "9,1,1,1"], "outside the corner"),
    (["box", "--points", "3", "--scheduler", "tcp://127.0.0.1:1"], "cannot reach the scheduler"),
])
def test_cli_refuses_bad_arguments(tmp_path, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}), \
            pytest.raises(SystemExit) as exc:
        scan_command.main(argv + ["--quiet"])
    assert message in str(exc.value.code)
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Dask


def test_local_cluster_gives_exactly_the_serial_results(tmp_path, client):
    run = runs.make_run("box", 2, 2, True, "corner")
    seeds = list(range(1, 11))
    out = tmp_path / "cluster.jsonl"
    result = scan.run_scan(run, seeds, out, client, progress=False)
    assert sorted(result.reduced) == seeds and not result.failed
    assert lines(out) == serial_lines(tmp_path, run, seeds)
    for record in records.read_results(out).values():
        check_box_triangles(record)


def test_killed_worker_loses_no_point(tmp_path, client):
    run = runs.make_run("box", 1, 2, False, "plain")
    seeds = list(range(1, 13))
    pids = set(client.run(os.getpid).values())
    out = tmp_path / "cluster.jsonl"
    task = functools.partial(die_once, str(tmp_path), 4)
    result = scan.run_scan(run, seeds, out, client, task=task, progress=False)
    assert (tmp_path / "killed").exists()
    assert sorted(result.reduced) == seeds and not result.failed
    assert lines(out) == serial_lines(tmp_path, run, seeds)
    # the nanny started a new worker process in place of the dead one
    client.wait_for_workers(2, timeout=60)
    assert len(set(client.run(os.getpid).values()) - pids) == 1


def test_cli_on_a_separately_started_cluster(tmp_path, capsys):
    """`dask scheduler` and `dask worker` started on their own, from a folder
    where the example modules are not importable: the scan sends them."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    info = tmp_path / "scheduler.json"
    common = dict(cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    scheduler = subprocess.Popen([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--no-dashboard", "--scheduler-file", str(info)],
                                 **common)
    worker = None
    try:
        worker = subprocess.Popen([sys.executable, "-m", "dask", "worker", "--scheduler-file", str(info),
                                   "--nworkers", "2", "--nthreads", "1", "--no-dashboard",
                                   "--host", "127.0.0.1"], **common)
        # The scheduler creates its file before it has written it: wait until
        # it holds the whole address record.
        deadline = time.monotonic() + 60
        address = None
        while address is None and time.monotonic() < deadline:
            try:
                address = json.loads(info.read_text())["address"]
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        assert address is not None, "the scheduler wrote no address within 60 s"
        with Client(address) as c:
            c.wait_for_workers(2, timeout=60)
        out = tmp_path / "scan.jsonl"
        argv = ["bubble", "--r", "2", "--s", "2", "--symmetries", "--points", "6", "--seed", "20",
                "--scheduler", address, "--out", str(out)]
        assert scan_command.main(argv) == 0
        printed = capsys.readouterr()
        assert "scheduler %s: 2 worker(s)" % address in printed.out
        assert "6 points, 6 reduced" in printed.out and "points 6/6" in printed.err
        run = runs.make_run("bubble", 2, 2, True)
        assert lines(out) == serial_lines(tmp_path, run, range(20, 26))
    finally:
        for proc in (worker, scheduler):
            if proc is not None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def test_cli_killed_halfway_resumes_with_the_missing_points(tmp_path):
    """The script on its own LocalCluster, killed with all its processes, then
    run again."""
    out = tmp_path / "scan.jsonl"
    argv = [sys.executable, *SCRIPT, "box", "--r", "3", "--s", "3", "--points", "80",
            "--out", str(out)]
    proc = subprocess.Popen(argv + ["--workers", "2"], cwd=tmp_path, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            if out.exists() and out.read_bytes().count(b"\n") >= 10:
                break
            time.sleep(0.005)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    kept = len(records.read_results(out))
    assert 10 <= kept < 80, "the run was not stopped halfway"
    again = subprocess.run(argv + ["--scheduler", "serial"], cwd=tmp_path, capture_output=True,
                           text=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert "%d of 80 points already there" % kept in again.stdout
    assert "80 points, %d reduced" % (80 - kept) in again.stdout
    run = runs.make_run("box", 3, 3)
    assert lines(out) == serial_lines(tmp_path, run, range(1, 81))
