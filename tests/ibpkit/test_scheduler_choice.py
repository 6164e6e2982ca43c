"""The default scheduler runs a job serially where local workers cannot gain:
they would save less than starting and stopping them costs. On a
cluster, a scan's points go in batches, and a point that raises fails alone."""

import io

import pytest

from ibpkit import cluster, scan
from ibpkit.cli import main


@pytest.mark.parametrize("scheduler, workers, seconds, chosen, said", [
    (None, None, 0.1, "serial", True),        # a tenth of a second of points
    (None, None, 2 * cluster.START_SECONDS - 0.01, "serial", True),
    (None, None, 2 * cluster.START_SECONDS + 0.01, None, False),
    (None, None, 600.0, None, False),
    (None, 2, 0.1, None, False),              # --workers asks for workers
    ("serial", None, 600.0, "serial", False),
    ("tcp://127.0.0.1:8786", None, 1.0, "tcp://127.0.0.1:8786", False),
])
def test_the_default_is_serial_only_where_a_cluster_cannot_gain(scheduler, workers, seconds, chosen, said):
    stream = io.StringIO()
    assert cluster.choose_scheduler(scheduler, workers, seconds, stream) == chosen
    assert ("running serially" in stream.getvalue()) == said


@pytest.mark.parametrize("argv", [
    ["reconstruct", "bubble0", "--r", "1", "--s", "1", "--targets", "I(1,2);I(1,1)", "--seed", "3",
     "--quiet", "--out", "{tmp}/b.json"],
    ["scan", "bubble0", "--r", "1", "--s", "1", "--targets", "I(1,2);I(1,1)", "--points", "5", "--quiet",
     "--out", "{tmp}/b.jsonl"],
])
def test_a_small_job_says_it_runs_serially_and_starts_no_cluster(tmp_path, capsys, monkeypatch, argv):
    def no_cluster(*args, **kwargs):
        raise AssertionError("a LocalCluster was started")

    import distributed
    monkeypatch.setattr(distributed, "LocalCluster", no_cluster)
    assert main([a.format(tmp=tmp_path) for a in argv]) == 0
    captured = capsys.readouterr()
    assert "running serially" in captured.err


class FakeClient:
    def __init__(self, workers):
        self.workers = workers

    def scheduler_info(self):
        return {"workers": {"tcp://127.0.0.1:%d" % (9000 + k): {} for k in range(self.workers)}}


@pytest.mark.parametrize("points, workers, size", [
    (1000, 2, 63),
    (16, 2, 1),
    (17, 2, 2),
    (5, 4, 1),
    (100, 0, 13),     # a scheduler without workers yet: batches for one
    (0, 2, 1),
])
def test_points_go_in_batches_of_about_an_eighth_of_a_workers_share(points, workers, size):
    seeds = list(range(7, 7 + points))
    split = cluster.batches(seeds, FakeClient(workers))
    assert [x for batch in split for x in batch] == seeds
    assert all(len(batch) == size for batch in split[:-1]) and all(0 < len(b) <= size for b in split)


@pytest.mark.parametrize("seconds, size", [
    (None, 63),       # cost unknown: an eighth of a worker's share
    (0.001, 63),      # cheap points: the share decides
    (0.25, 12),       # whole solves of a quarter second: 3 s a batch
    (10.0, 1),        # a point longer than a batch's time: one a batch
])
def test_no_batch_holds_more_than_a_few_seconds_of_points(seconds, size):
    # records are written as batches arrive: a batch of minutes would keep
    # nothing of a scan stopped before it ends
    split = cluster.batches(list(range(1000)), FakeClient(2), seconds)
    assert max(len(b) for b in split) == size
    if seconds is not None:
        assert size == 1 or size * seconds <= cluster.BATCH_SECONDS


def failing_task(run, seed):
    if seed == 3:
        raise ValueError("no point here")
    return {"seed": seed}


def test_a_point_that_raises_fails_alone_in_its_batch():
    assert scan.run_batch(failing_task, None, [2, 3, 4]) == [
        (2, {"seed": 2}, None), (3, None, "ValueError: no point here"), (4, {"seed": 4}, None)]
