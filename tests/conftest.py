"""Markers for the whole suite, whose tests sit in core/ (the solver core), module/ (the
binding) and ibpkit/. The helpers they share (support, reference, systems, fuzz_*) stay in
this folder, which pytest puts on the import path (pyproject's `pythonpath`)."""

import pytest

from support import SANITIZED

# The scan tests that start a Dask cluster (a LocalCluster, or a scheduler and workers
# of their own).
CLUSTER_TESTS = {
    "test_scan.py::test_local_cluster_gives_exactly_the_serial_results",
    "test_scan.py::test_killed_worker_loses_no_point",
    "test_scan.py::test_cli_on_a_separately_started_cluster",
    "test_scan.py::test_cli_killed_halfway_resumes_with_the_missing_points",
}


def pytest_collection_modifyitems(items):
    for item in items:
        if f"{item.path.name}::{item.originalname}" in CLUSTER_TESTS:
            item.add_marker(pytest.mark.cluster)
        # Building native code and starting a cluster both take more than a few seconds.
        if item.get_closest_marker("native_build") or item.get_closest_marker("cluster"):
            item.add_marker(pytest.mark.slow)
        # A cluster test checks Dask's plumbing; its workers run the native calls that
        # the serial tests run, and starting them under the sanitizer costs most of a
        # minute of the sanitized suite.
        if SANITIZED and item.get_closest_marker("cluster"):
            item.add_marker(pytest.mark.skip(reason="Dask plumbing: its native calls are the "
                                                    "serial tests' own"))
