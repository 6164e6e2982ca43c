"""ibpkit.solve: fully reduced rows over any prime below 2**63, checked
against python-flint's rref and against solve_ibps."""

import random
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import flint
import ibp_solver_num
import ibpkit
from support import ctrl_c_child

P20 = 1000003
P63 = 2**63 - 25  # the largest prime below 2**63
P62 = 4611686018427387847  # the largest prime below 2**62
PRIMES = [3, 5, 65537, P20, P62, P63]


def random_system(rng, nrows, ncols, density, redundant, prime):
    """A CSR system with `redundant` rows that are combinations of others,
    shuffled in, with values anywhere in the int64 range."""
    rows = []
    for _ in range(nrows):
        cols = sorted(rng.sample(range(ncols), max(1, int(density * ncols))))
        rows.append({c: rng.randrange(1, prime) for c in cols})
    for _ in range(redundant):
        a, b = rng.sample(rows[:nrows], 2)
        fa, fb = rng.randrange(1, prime), rng.randrange(1, prime)
        combo = {}
        for c in set(a) | set(b):
            combo[c] = (fa * a.get(c, 0) + fb * b.get(c, 0)) % prime
        rows.append({c: v for c, v in combo.items() if v})
    rng.shuffle(rows)
    return to_csr(rows, ncols)


def to_csr(rows, ncols):
    indptr = np.zeros(len(rows) + 1, dtype=np.int64)
    indices, data = [], []
    for i, row in enumerate(rows):
        for c in sorted(row):
            indices.append(c)
            data.append(row[c])
        indptr[i + 1] = len(indices)
    return sp.csr_array((np.array(data, dtype=np.uint64), np.array(indices, dtype=np.int64), indptr),
                        shape=(len(rows), ncols))


def flint_rref(matrix, prime):
    """(pivot columns, reduced rows as lists) of `matrix` by python-flint."""
    dense = matrix.toarray()
    m = flint.nmod_mat([[int(v) for v in row] for row in dense], prime)
    reduced, rank = m.rref()
    rows = [[int(reduced[i, j]) for j in range(dense.shape[1])] for i in range(rank)]
    pivots = [next(j for j, v in enumerate(row) if v) for row in rows]
    return pivots, rows


@pytest.mark.parametrize("prime", PRIMES)
@pytest.mark.parametrize("shape", [(12, 10, 0.3, 4), (40, 30, 0.15, 15), (25, 60, 0.1, 10)])
def test_random_systems_match_flint_rref(prime, shape):
    nrows, ncols, density, redundant = shape
    rng = random.Random(hash((prime, shape)))
    matrix = random_system(rng, nrows, ncols, density, redundant, prime)
    result = ibpkit.solve(matrix, prime)
    pivots, rows = flint_rref(matrix, prime)
    assert result.pivots.tolist() == pivots
    assert result.rows.dtype == np.uint64
    assert result.rows.shape == (len(pivots), ncols)
    assert [[int(v) for v in row] for row in result.rows.toarray()] == rows
    # the columns that occur and are no pivot
    assert result.masters.tolist() == sorted(set(matrix.indices.tolist()) - set(pivots))


def laporta_arrays(family, r, s, point=1):
    cache = pytest.importorskip("ibpkit.cache")
    families = pytest.importorskip("ibpkit.families")
    return cache.load_system(families.get_family(family), r, s, point)


@pytest.mark.parametrize("family,r,s", [("bubble", 2, 1), ("box", 1, 1), ("dbox", 0, 1)])
def test_laporta_systems_match_solve_ibps_scaled(family, r, s):
    system = laporta_arrays(family, r, s)
    result = ibpkit.solve((system.ptr, system.idx, system.val), P20)
    expected = {}
    for pivot, eq in ibp_solver_num.solve_ibps(system.equations(), False):
        inv = pow(eq[pivot], -1, P20)
        expected[pivot] = {k: c * inv % P20 for k, c in eq.items()}
    assert result.pivots.tolist() == sorted(expected)
    rows = result.rows
    for i, pivot in enumerate(result.pivots.tolist()):
        lo, hi = rows.indptr[i], rows.indptr[i + 1]
        got = dict(zip(rows.indices[lo:hi].tolist(), rows.data[lo:hi].tolist()))
        assert got == expected[pivot]


@pytest.mark.parametrize("prime", [65537, P63])
def test_laporta_system_matches_flint_rref(prime):
    system = laporta_arrays("box", 0, 1)
    matrix = sp.csr_array((system.val, system.idx, system.ptr))
    result = ibpkit.solve(matrix, prime)
    pivots, rows = flint_rref(matrix, prime)
    assert result.pivots.tolist() == pivots
    assert [[int(v) for v in row] for row in result.rows.toarray()] == rows


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint32, np.uint64])
def test_any_integer_dtype_and_negative_values_are_reduced(dtype):
    info = np.iinfo(dtype)
    values = [info.max, info.min if info.min < 0 else 7, -1 if info.min < 0 else 1]
    indptr = np.array([0, 2, 3])
    indices = np.array([0, 1, 1])
    data = np.array(values, dtype=dtype)
    result = ibpkit.solve((indptr, indices, data), 10007)
    a, b, c = (int(v) % 10007 for v in values)
    # rows: a*x0 + b*x1 = 0 and c*x1 = 0, so x1 = 0 and x0 = 0 when a != 0
    assert result.pivots.tolist() == [0, 1]
    assert result.rows.toarray().tolist() == [[1, 0], [0, 1]]
    assert a != 0 and c != 0


def test_unsorted_and_repeated_indices_within_a_row_are_summed():
    # row 0: 3*x2 + 1*x0 + 2*x2 = x0 + 5*x2; row 1: x1 + x1 - 2*x1 + x2 = x2
    indptr = np.array([0, 3, 7])
    indices = np.array([2, 0, 2, 1, 1, 1, 2])
    data = np.array([3, 1, 2, 1, 1, -2, 1])
    result = ibpkit.solve((indptr, indices, data), 7)
    assert result.pivots.tolist() == [0, 2]
    assert result.masters.tolist() == [1]
    assert result.rows.toarray().tolist() == [[1, 0, 0], [0, 0, 1]]


def test_caller_arrays_are_left_unchanged():
    indptr = np.array([0, 2, 4], dtype=np.int64)
    indices = np.array([1, 0, 1, 0], dtype=np.int32)
    data = np.array([-3, 5, 2, 9], dtype=np.int64)
    copies = [a.copy() for a in (indptr, indices, data)]
    matrix = sp.csr_array((data, indices, indptr), shape=(2, 3))
    ibpkit.solve(matrix, 11)
    ibpkit.solve((indptr, indices, data), 11)
    for a, b in zip((indptr, indices, data), copies):
        assert np.array_equal(a, b) and a.dtype == b.dtype


def test_empty_and_cancelling_systems():
    empty = ibpkit.solve((np.array([0]), np.array([], dtype=np.int64), np.array([], dtype=np.int64)))
    assert empty.pivots.tolist() == [] and empty.masters.tolist() == [] and empty.rows.shape == (0, 0)
    # all coefficients vanish modulo 5: no equation is left, both columns are masters
    zero = ibpkit.solve(sp.csr_array(np.array([[5, 10]])), 5)
    assert zero.pivots.tolist() == [] and zero.masters.tolist() == [0, 1]


BAD_INPUTS = [
    # (matrix, prime, exception, text in the message)
    ([[1, 2]], P20, TypeError, "SciPy sparse CSR"),
    (sp.coo_array(np.eye(2, dtype=np.int64)), P20, TypeError, "CSR format"),
    ((np.array([0, 1]), np.array([0])), P20, TypeError, "(indptr, indices, data)"),
    ((np.array([0, 1]), np.array([0]), np.array([1.5])), P20, TypeError, "data must be an array of integers"),
    ((np.array([0, 1]), np.array([0.0]), np.array([1])), P20, TypeError, "indices must be an array of integers"),
    ((np.array([0, 2]), np.array([0]), np.array([1])), P20, ValueError, "indptr ends at 2"),
    ((np.array([0, 2, 1]), np.array([0, 1]), np.array([1, 1])), P20, ValueError, "row 1: indptr decreases"),
    ((np.array([1, 2]), np.array([0, 1]), np.array([1, 1])), P20, ValueError, "indptr[0] must be 0"),
    ((np.array([0, 1, 3]), np.array([0, 4, -1]), np.array([1, 1, 1])), P20, ValueError,
     "row 1: column index -1 is out of range"),
    ((np.array([0, 1]), np.array([0, 1]), np.array([1])), P20, ValueError, "indices has 2 entries and data 1"),
    ((np.array([[0, 1]]), np.array([0]), np.array([1])), P20, ValueError, "indptr must be one-dimensional"),
    (sp.csr_array((np.array([1, 1]), np.array([0, 3]), np.array([0, 1, 2])), shape=(2, 2)), P20, ValueError,
     "row 1: column index 3 is out of range [0, 2)"),
    ((np.array([0]), np.array([], dtype=np.int64), np.array([], dtype=np.int64)), 1000001, ValueError,
     "1000001 is not a prime"),
    ((np.array([0]), np.array([], dtype=np.int64), np.array([], dtype=np.int64)), 2, ValueError, "between 2 and 2**63"),
    ((np.array([0]), np.array([], dtype=np.int64), np.array([], dtype=np.int64)), 2**63 + 29, ValueError,
     "between 2 and 2**63"),
    ((np.array([0]), np.array([], dtype=np.int64), np.array([], dtype=np.int64)), 7.0, TypeError,
     "prime must be an integer"),
    ((np.array([0]), np.array([], dtype=np.int64), np.array([], dtype=np.int64)), True, TypeError,
     "prime must be an integer"),
]


@pytest.mark.parametrize("matrix,prime,exc,text", BAD_INPUTS)
def test_bad_input_is_refused_with_the_place(matrix, prime, exc, text):
    with pytest.raises(exc) as info:
        ibpkit.solve(matrix, prime)
    assert text in str(info.value)


@pytest.mark.parametrize("n,expected", [(2, True), (3, True), (1, False), (0, False), (561, False),
                                        (3215031751, False), (P63, True), (2**63 - 1, False),
                                        (P62, True), (3825123056546413051, False),
                                        (18446744073709551557, True)])
def test_primality(n, expected):
    assert ibpkit.is_prime(n) is expected


def test_command_line_round_trip(tmp_path):
    import scipy.io

    rng = random.Random(5)
    matrix = random_system(rng, 20, 15, 0.2, 8, P63)
    source = tmp_path / "system.mtx"
    scipy.io.mmwrite(str(source), matrix.astype(np.int64), field="integer", symmetry="general")
    out = tmp_path / "out.mtx"
    run = subprocess.run([sys.executable, "-m", "ibpkit", "solve", str(source), "--prime", str(P63),
                          "--out", str(out)], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    rows = scipy.io.mmread(str(out)).toarray()
    pivots = np.loadtxt(tmp_path / "out.pivots.txt", dtype=np.int64, ndmin=1) - 1
    expected_pivots, expected_rows = flint_rref(matrix, P63)
    assert pivots.tolist() == expected_pivots
    assert [[int(v) for v in row] for row in rows] == expected_rows


def test_command_line_refuses_a_composite_prime(tmp_path):
    import scipy.io

    source = tmp_path / "s.mtx"
    scipy.io.mmwrite(str(source), sp.csr_array(np.array([[1, 2]])), field="integer")
    run = subprocess.run([sys.executable, "-m", "ibpkit", "solve", str(source), "--prime", "91"],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode != 0
    assert "91 is not a prime" in run.stderr


CHILD_INTERRUPT = """
import signal, sys, threading
import numpy as np
import ibpkit
from ibpkit import cache
from ibpkit import families
from ibpkit import _input, _native

P63 = 2**63 - 25
system = cache.load_system(families.get_family("dbox"), 3, 2, 1, prime=P63)
args = _input.read_matrix((system.ptr, system.idx, system.val), P63) + (P63,)
# Other threads run only where the interpreter lock is let go of: inside the
# native call, which starts with the arrays already checked.
sys.setswitchinterval(1000)
import time
ticks = []
armed = False
def count():
    while not stop.is_set():
        if armed:
            ticks.append(1)
        time.sleep(0.0005)  # lets go of the lock, and needs it back to go on
stop = threading.Event()
counter = threading.Thread(target=count)
counter.start()
armed = True
out = _native.solve(*args)
armed = False
stop.set()
counter.join()
assert ticks, "no other thread ran during the call"

# Ctrl-C from a thread (a late signal, on a machine too busy to run the sender in
# time, shows nothing: the run is then tried again).
go = threading.Event()
seen = []
{ctrl_c}
{during}
assert stopped, "the call was not stopped"
assert "result" not in globals(), "the call ran to its end"
small = ibpkit.solve((np.array([0, 2]), np.array([0, 1]), np.array([3, 3])), 7)
assert small.pivots.tolist() == [0] and small.rows.toarray().tolist() == [[1, 1]]
print("ok")
"""


def test_solve_lets_other_threads_run_and_stops_on_ctrl_c():
    child = ctrl_c_child(CHILD_INTERRUPT, '_native.solve(*args)')
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-3000:]
