"""A task that fails on a cluster's worker ends the job with the worker's
error; nothing waits or retries without end."""

import json
import subprocess
import sys
import textwrap

import pytest

# A family that this process knows and the workers do not: Dask's workers
# start from a fresh interpreter, and a family added at run time is not there.
# A run carries its Family to the workers, so the tasks here name the family
# anew on the worker, and fail there.
CHILD = textwrap.dedent("""
    import json, pathlib, shutil
    from distributed import Client, LocalCluster
    from ibpkit import families, points, reconstruct as rc, reduction, runs, sampler, scan
    from ibpkit.cluster import cluster_dashboard
    from ibpkit.errors import ReconstructionError

    # A folder of shipped families in this process only, with mybox beside box.
    here = pathlib.Path("families")
    shutil.copytree(families.FAMILIES.folder, here)
    (here / "mybox.yaml").write_text((here / "box.yaml").read_text().replace("name: box", "name: mybox"))
    families.FAMILIES.folder = here.resolve()

    def by_name(run):
        return runs.make_run(run.family.name, run.r, run.s, run.symmetries, run.targets, run.prime)

    def reduce_point(run, seed, learned):
        return reduction.reduce_point(by_name(run), seed, learned)

    solve_points = sampler.solve_points
    sampler.solve_points = lambda run, values, learned=None, derived=None: solve_points(by_name(run), values, learned, derived)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      **cluster_dashboard()) as cluster, Client(cluster) as client:
        run = runs.make_run("mybox", 1, 1, False, "I(1,1,1,0)")
        learned = reduction.learn_run(run, points.make_point(families.get_family("mybox"), 1))
        result = scan.run_scan(run, range(1, 5), "x.jsonl", client, task=reduce_point, progress=False,
                               learned=learned)
        print(json.dumps(sorted(result.failed.values())))
        try:
            rc.reconstruct(run, client=client, progress=False, seed=7)
        except ReconstructionError as exc:
            print(exc)
        else:
            print("no error")
""")


@pytest.mark.slow
@pytest.mark.cluster
def test_tasks_that_fail_on_the_workers_end_the_job_with_their_error(tmp_path):
    # Before, the workers could not copy the learned object among themselves,
    # and the reconstruction waited without end (the timeout ends it here).
    child = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, cwd=tmp_path,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    failed, error = child.stdout.splitlines()
    unknown = "ValueError: unknown family 'mybox'; known: "
    failed = json.loads(failed)
    assert len(failed) == 4 and all(why.startswith(unknown) for why in failed), failed
    assert error.startswith("a task failed on a worker: " + unknown)
    assert "Could not serialize" not in child.stderr
