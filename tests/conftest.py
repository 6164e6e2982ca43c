"""Markers for the whole suite, whose tests sit in core/ (the solver core), module/ (the
binding) and ibpkit/. The helpers they share (support, reference, systems, fuzz_*) stay in
this folder, which pytest puts on the import path (pyproject's `pythonpath`)."""

import socket

import pytest

from support import SANITIZED

# Dask's default port for a scheduler's dashboard and web server.
DASK_DASHBOARD_PORT = 8787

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
        # A native build compiles and tests code of its own, not the sanitized module,
        # and compilers run slowly with the sanitizer's runtime preloaded into them.
        if SANITIZED and item.get_closest_marker("native_build"):
            item.add_marker(pytest.mark.skip(reason="builds native code of its own; the "
                                                    "plain suite runs it"))


@pytest.fixture(scope="session", autouse=True)
def cache_folder(tmp_path_factory):
    """ibpkit's cache folder is one of this session's own, for every test and the
    processes they start: nothing is read from or kept in the user's, and what one
    test's process derives the next one reads."""
    import os

    folder = tmp_path_factory.mktemp("ibpkit-cache")
    before = os.environ.get("IBPKIT_CACHE")
    os.environ["IBPKIT_CACHE"] = str(folder)
    yield folder
    if before is None:
        del os.environ["IBPKIT_CACHE"]
    else:
        os.environ["IBPKIT_CACHE"] = before


@pytest.fixture(scope="session", autouse=True)
def dashboard_port_taken(request):
    """While cluster tests run, Dask's default dashboard port is held, as
    anything else on the machine may hold it: the tests must not need it.
    It is taken for the whole session, before any cluster starts (some start
    in module fixtures); where something holds it already, that is the same
    condition."""
    if not any(item.get_closest_marker("cluster") for item in request.session.items):
        yield
        return
    with socket.socket() as sock:
        try:
            sock.bind(("127.0.0.1", DASK_DASHBOARD_PORT))
            sock.listen()
        except OSError:
            pass
        yield
