"""What learning leaves for the job: a learned object's plan (its equations
laid out, natively and in NumPy) is made once, and copies of the object, as
Dask makes them on the workers, bring it along; the learning point's whole
solve is the job's result there."""

import pickle

import pytest
from distributed import Client, LocalCluster

from ibpkit import compiled_rules, families, learn, points, reduction, runs, scan
from ibpkit.cluster import cluster_dashboard


@pytest.fixture(scope="module")
def box_learned():
    run = runs.make_run("box", 1, 2, True, "I(2,1,1,1) I(1,1,1,0)")
    return run, reduction.learn_run(run, points.make_point(families.get_family("box"), 1))


def test_copies_of_a_learned_object_share_one_plan(box_learned):
    run, learned = box_learned
    expected = reduction.reduce_point(run, 4, learned)
    made = learn.plans_made()
    for copy in (pickle.loads(pickle.dumps(learned)) for _ in range(3)):
        assert reduction.reduce_point(run, 4, copy) == expected
    assert learn.plans_made() == made


def test_copies_of_two_learned_objects_keep_to_their_own_plans(box_learned):
    # learning made both plans: copies used in turn find each its own
    run, learned = box_learned
    other = runs.make_run("box", 1, 2, True, "I(1,1,1,1)")
    other_learned = reduction.learn_run(other, points.make_point(families.get_family("box"), 1))
    made = learn.plans_made()
    for _ in range(2):
        for at, what in ((run, learned), (other, other_learned)):
            copy = pickle.loads(pickle.dumps(what))
            assert reduction.reduce_point(at, 3, copy) == reduction.reduce_point(at, 3)
    assert learn.plans_made() == made


@pytest.mark.cluster
def test_no_worker_makes_the_plan_again_for_a_whole_scan(tmp_path, box_learned):
    # the plan travels with the learned object, scattered once: the workers
    # lay nothing out again, however many tasks they run
    run, learned = box_learned
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      **cluster_dashboard()) as cluster, Client(cluster) as client:
        result = scan.run_scan(run, range(1, 41), tmp_path / "scan.jsonl", client, progress=False,
                               learned=learned)
        made = client.run(learn.plans_made)
    assert not result.failed and len(result.reduced) == 40
    assert set(made.values()) == {0}


def test_the_learning_points_whole_solve_is_its_record(monkeypatch):
    run = runs.make_run("box", 1, 2, True, "I(2,1,1,1) I(1,1,1,0)")
    learned = reduction.learn_run(run, run.point_at(7))
    expected = reduction.reduce_point(run, 7)

    def no_generation(*args):
        raise AssertionError("generated again")

    monkeypatch.setattr(compiled_rules, "compile_rules", no_generation)
    record = reduction.reduce_point(run, 7, learned)
    assert record == expected
    record["reductions"]["I(2,1,1,1)"][0] += 1   # the caller's copy
    assert reduction.reduce_point(run, 7, learned) == expected
    with pytest.raises(AssertionError, match="generated again"):
        reduction.reduce_point(run, 8, learned)
