"""Systems whose elimination fills in, against python-flint's dense reduced row echelon form.

Past a small multiple of a system's size in work the direct path hands over to the fill path
(structural pivots, sparse elimination column by column, a dense block once the part left has
filled in, back substitution). Its rows must be the reduced row echelon form with the columns in
ascending order, at any prime, and the same rows, scales included, as the paths that stay sparse.
"""

from dataclasses import dataclass

import flint
import numpy as np
import pytest

import ibp_solver_num
import ibpkit

PRIMES = [3, 65537, 1000003, 2**62 - 57, 2**63 - 25]


@dataclass(frozen=True)
class Shape:
    rows: int
    columns: int
    per_row: int
    combined: float  # share of rows that are combinations of two others (rank deficient)
    seed: int


SHAPES = [
    Shape(300, 300, 4, 0.0, 1),  # square, as the random benchmark systems
    Shape(240, 330, 6, 0.0, 2),  # wide: many masters, long reduced rows
    Shape(320, 200, 5, 0.25, 3),  # tall, a quarter of the rows redundant
    Shape(260, 260, 5, 0.4, 4),  # rank well below both sizes
    Shape(120, 150, 150, 0.2, 5),  # dense from the first column
]


def random_csr(shape, prime):
    """`shape.rows` rows of `per_row` distinct random columns with random non-zero values
    below `prime`, a share of them replaced by combinations of two earlier rows."""
    rng = np.random.default_rng(shape.seed)
    dense = [[0] * shape.columns for _ in range(shape.rows)]
    for r in range(shape.rows):
        if r >= 2 and rng.random() < shape.combined:
            a, b = rng.integers(0, r, 2)
            f, g = (int(x) for x in rng.integers(1, min(prime, 2**62), 2))
            dense[r] = [(f * x + g * y) % prime for x, y in zip(dense[a], dense[b])]
            continue
        for c in rng.choice(shape.columns, shape.per_row, replace=False):
            dense[r][int(c)] = int(rng.integers(1, min(prime, 2**62))) % prime or 1
    indptr, indices, data = [0], [], []
    for row in dense:
        for c, v in enumerate(row):
            if v:
                indices.append(c)
                data.append(v)
        indptr.append(len(indices))
    system = (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64),
              np.array(data, dtype=np.uint64))
    return system, dense


def flint_rows(dense, prime, columns):
    """{pivot column: {column: value}} of the reduced row echelon form."""
    reduced, rank = flint.nmod_mat(dense, prime).rref()
    entries = [int(x) for x in reduced.entries()]
    rows = {}
    for i in range(rank):
        row = {j: entries[i * columns + j] for j in range(columns) if entries[i * columns + j]}
        rows[min(row)] = row
    return rows


def reduction_rows(reduction):
    rows = reduction.rows.tocsr()
    return {
        int(p): dict(zip(rows.indices[rows.indptr[i]:rows.indptr[i + 1]].tolist(),
                         rows.data[rows.indptr[i]:rows.indptr[i + 1]].tolist()))
        for i, p in enumerate(reduction.pivots)
    }


@pytest.mark.parametrize("prime", PRIMES)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s.rows}x{s.columns}-{s.per_row}")
def test_solve_gives_flint_reduced_row_echelon_form(shape, prime):
    system, dense = random_csr(shape, prime)
    got = reduction_rows(ibpkit.solve(system, prime))
    assert got == flint_rows(dense, prime, shape.columns)


@pytest.mark.parametrize("prime", PRIMES)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s.rows}x{s.columns}-{s.per_row}")
def test_fill_path_gives_the_direct_path_rows(shape, prime):
    # Asking for origins keeps the whole elimination on the direct path.
    system, _ = random_csr(shape, prime)
    filled = ibpkit.solve(system, prime)
    direct = ibpkit.solve(system, prime, origins=True)
    assert filled.pivots.tolist() == direct.pivots.tolist()
    assert reduction_rows(filled) == reduction_rows(direct)


def as_equations(dense):
    return [{c: v for c, v in enumerate(row) if v} for row in dense]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s.rows}x{s.columns}-{s.per_row}")
def test_quiet_solve_ibps_gives_the_staged_rows(shape, capfd):
    # The quiet call takes the fill path; the stages (forward sweeps, back substitution) stay
    # sparse. Their rows agree exactly, including the rows that keep the leading coefficient
    # of an equation that no elimination touched.
    _, dense = random_csr(shape, 1000003)
    eqs = as_equations(dense)
    quiet = ibp_solver_num.solve_ibps(eqs, False)
    staged = ibp_solver_num.gauss_bwd_elim(
        ibp_solver_num.gauss_fwd_elim(ibp_solver_num.ibps_to_blocks(eqs), False), False)
    assert quiet == staged
    assert ibp_solver_num.solve_ibps(eqs, True) == quiet
    capfd.readouterr()
    expected = flint_rows(dense, 1000003, shape.columns)
    assert {p: {k: c * pow(eq[p], -1, 1000003) % 1000003 for k, c in eq.items()} for p, eq in quiet} == expected


def test_unscaled_row_keeps_its_equation_on_the_fill_path():
    # One equation holds no pivot but its own, among rows that fill in: its row comes back as
    # given, with its leading coefficient, as the staged path leaves it.
    _, dense = random_csr(SHAPES[0], 1000003)
    eqs = as_equations(dense) + [{-5: 7, 10**6: 3}]
    rows = dict(ibp_solver_num.solve_ibps(eqs, False))
    assert rows[-5] == {-5: 7, 10**6: 3}
