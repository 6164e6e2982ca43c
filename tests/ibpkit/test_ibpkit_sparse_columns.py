"""ibpkit.solve on systems whose column indices are large and few: the
result names the user's own columns, memory and time follow the terms and
the columns that occur, and only occurring columns are masters."""

import random

import numpy as np
import pytest
import scipy.sparse as sp

import ibpkit
from support import check_child, not_sanitized

P63 = 2**63 - 25

# Sets of column indices, ascending: each system below uses exactly these.
COLUMN_SETS = [
    pytest.param([0, 2**31 - 2], id="0-and-2^31-2"),
    pytest.param([3, 17, 2**31 - 1, 2**31, 2**32 + 5], id="across-2^31-and-2^32"),
    pytest.param([2**40 - 1, 2**40, 2**40 + 1, 2**40 + 9, 2**41], id="near-2^40"),
    pytest.param([5, 2**40] + [2**62 + k for k in range(4)] + [2**63 - 2], id="up-to-2^63-2"),
    pytest.param(list(range(7, 19)), id="dense-from-7"),
    pytest.param([0, 1, 2, 100000, 100001], id="dense-start-far-end"),
]


def random_rows(rng, ncols, nrows, prime):
    """Rows over columns 0..ncols-1 with 2-4 terms each, plus a combination of two of them."""
    rows = []
    for _ in range(nrows):
        cols = rng.sample(range(ncols), rng.randint(min(2, ncols), min(4, ncols)))
        rows.append({c: rng.randrange(1, prime) for c in cols})
    a, b = rows[0], rows[-1]
    rows.append({c: (a.get(c, 0) + 3 * b.get(c, 0)) % prime for c in set(a) | set(b)})
    return rows


def csr_arrays(rows, columns):
    """(indptr, indices, data) of `rows` with local column k renamed columns[k]."""
    indptr, indices, data = [0], [], []
    for row in rows:
        for c, v in row.items():
            indices.append(columns[c])
            data.append(v)
        indptr.append(len(indices))
    return np.array(indptr), np.array(indices, dtype=np.int64), np.array(data, dtype=np.uint64)


@pytest.mark.parametrize("columns", COLUMN_SETS)
@pytest.mark.parametrize("prime", [1000003, P63])
def test_large_indices_give_the_rows_of_the_same_system_numbered_densely(columns, prime):
    # Oracle: the same system with its columns numbered 0..k-1, renamed back.
    rng = random.Random(hash((tuple(columns), prime)))
    rows = random_rows(rng, len(columns), len(columns) + 2, prime)
    # Every column occurs: one more row holds them all.
    rows.append({c: rng.randrange(1, prime) for c in range(len(columns))})
    dense = ibpkit.solve(csr_arrays(rows, list(range(len(columns)))), prime)
    result = ibpkit.solve(csr_arrays(rows, columns), prime)
    names = np.array(columns, dtype=np.int64)
    assert result.pivots.tolist() == names[dense.pivots].tolist()
    assert result.masters.tolist() == names[dense.masters].tolist()
    assert result.rows.shape == (len(dense.pivots), columns[-1] + 1)
    assert result.rows.indptr.tolist() == dense.rows.indptr.tolist()
    assert result.rows.indices.tolist() == names[dense.rows.indices].tolist()
    assert result.rows.data.tolist() == dense.rows.data.tolist()


@pytest.mark.parametrize("columns, width, masters", [
    # A CSR matrix may declare many more columns than occur: the masters are the
    # occurring columns that are no pivot, never the columns no equation names.
    ([0, 10**8 - 1], 10**8, [10**8 - 1]),
    ([2, 2**40], 2**41, [2**40]),
    ([4, 9], 10, [9]),
])
def test_masters_are_the_occurring_columns_that_are_no_pivot(columns, width, masters):
    indptr, indices, data = csr_arrays([{0: 1, 1: 1}], columns)
    result = ibpkit.solve(sp.csr_array((data, indices, indptr), shape=(1, width)))
    assert result.pivots.tolist() == columns[:1]
    assert result.masters.tolist() == masters
    assert result.rows.shape == (1, width)


def test_a_column_whose_terms_vanish_is_still_a_master():
    # 5*x3 = 0 modulo 5 leaves x3 free; 1*x7 + 0*x9 makes x7 vanish and leaves x9 free.
    result = ibpkit.solve((np.array([0, 1, 3]), np.array([3, 7, 9]), np.array([5, 1, 5])), 5)
    assert result.pivots.tolist() == [7]
    assert result.masters.tolist() == [3, 9]


@pytest.mark.parametrize("indices, text", [
    (np.array([0, 2**63], dtype=np.uint64), "row 1: column index 9223372036854775808 is out of range"),
    (np.array([0, 2**63 - 1], dtype=np.uint64), "row 1: column index 9223372036854775807 is out of range"),
    (np.array([2**63 - 1, 3], dtype=np.int64), "row 0: column index 9223372036854775807 is out of range"),
])
def test_an_index_that_cannot_be_addressed_is_refused(indices, text):
    with pytest.raises(ValueError) as info:
        ibpkit.solve((np.array([0, 1, 2]), indices, np.array([1, 1])))
    assert text in str(info.value)
    assert "addressed" in str(info.value)


@pytest.mark.slow
@not_sanitized
def test_columns_near_2_31_and_2_40_solve_within_a_small_memory_limit():
    # Before, memory grew with the largest index: 2 GB of flags for a column
    # near 2**31, and columns past 2**31 were refused. Here the child may map
    # 200 MB more than it has once NumPy and SciPy are loaded.
    check_child(
        """
        import resource
        import numpy as np
        import scipy.sparse
        import ibpkit
        from support import mapped

        limit = mapped() + 200 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for hi in (2**31 - 2, 2**40 + 7, 2**62):
            # x0 + x_hi = 0 and 2 x_hi + x_(hi - 1) = 0
            r = ibpkit.solve((np.array([0, 2, 4]), np.array([0, hi, hi - 1, hi]),
                              np.array([1, 1, 1, 2])), 1000003)
            assert r.pivots.tolist() == [0, hi - 1], r.pivots
            assert r.masters.tolist() == [hi], r.masters
            assert r.rows.shape == (2, hi + 1)
        wide = scipy.sparse.csr_array((np.array([1, 1]), np.array([0, 10**12]), np.array([0, 2])),
                                      shape=(1, 10**12 + 1))
        assert ibpkit.solve(wide).masters.tolist() == [10**12]
        print("ok")
        """)
