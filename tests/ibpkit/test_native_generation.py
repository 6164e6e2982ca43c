"""The native generator of chosen equations against the NumPy one, and the
targets' rows by back substitution against full solves."""

import numpy as np
import pytest

import ibpkit
from ibpkit import _native, compiled_rules, families, points, reduction, runs, systems

P63 = 2**63 - 25
# both sizes of residues the generator handles (int64 arithmetic below 2**31,
# split words above), and the edges between them
PRIMES = [1000003, 2**31 - 1, 2**31 + 11, P63]


def whole_layout(family, r, s, symmetries):
    """Every equation of a system, laid out as a selection."""
    fam = families.get_family(family)
    full = systems.build_system(fam, r, s, 5, symmetries)
    return systems.SelectedEquations(fam, full.seeds[full.eq_seed], full.eq_kind)


@pytest.fixture(scope="module")
def layouts():
    cache = {}

    def get(*key):
        if key not in cache:
            cache[key] = whole_layout(*key)
        return cache[key]
    return get


@pytest.mark.parametrize("family, r, s, symmetries", [
    ("tadpole", 3, 1, False),
    ("bubble0", 2, 2, True),
    ("bubble", 2, 2, True),
    ("box", 2, 2, True),
    ("dbox", 1, 2, True),
    ("dbox", 1, 1, False),
])
@pytest.mark.parametrize("prime", PRIMES)
def test_native_coefficients_equal_the_numpy_generator(layouts, family, r, s, symmetries, prime):
    layout = layouts(family, r, s, symmetries)
    system = compiled_rules.selected_system(layout)
    for seed in (1, 2):
        values, expected = layout.values(seed, prime)
        got = compiled_rules.coefficients(layout, system, values, prime)
        assert got.dtype == np.uint64
        assert np.array_equal(got, expected.astype(np.uint64))


def test_native_coefficients_at_an_exact_point(layouts):
    layout = layouts("box", 2, 2, True)
    system = compiled_rules.selected_system(layout)
    exact = {"d": "17/3", "s": "-5/2", "t": 7}
    values, expected = layout.values(exact, P63)
    assert np.array_equal(compiled_rules.coefficients(layout, system, values, P63), expected)


def test_a_vanishing_denominator_is_refused_with_the_generators_message():
    # one rule term whose form is (1, x0 / (x0 - 3)): singular at x0 = 3
    rules = _native.CompiledRules(1000003, 1, np.array([0, 1, 3, 4]), np.array([0, 1, 0, 1]),
                                  np.array([1, 1, 1000000, 1]), 2, np.array([0, 2]), np.array([0, 1]))
    system = _native.SelectedSystem(np.array([0, 1]), np.array([0], dtype=np.int32),
                                    np.array([0], dtype=np.int32), np.array([[2]], dtype=np.int8), 1,
                                    np.array([], dtype=np.int32), np.array([], dtype=np.int32))
    # 1 + 2 * 5 / (5 - 3) = 6
    assert system.coefficients(rules, np.array([5], dtype=np.uint64)).tolist() == [6]
    with pytest.raises(ValueError, match="^the point makes an identity coefficient singular$"):
        system.coefficients(rules, np.array([3], dtype=np.uint64))


def learned_case(family, r, s, symmetries, targets, prime):
    run = runs.make_run(family, r, s, symmetries, targets, prime)
    learned = reduction.learn_run(run, points.make_point(families.get_family(family), 1, prime))
    fam = families.get_family(family)
    layout = systems.SelectedEquations(fam, learned.seeds, learned.kinds)
    column = {tuple(a): i for i, a in enumerate(layout.integrals.tolist())}
    pivots = sorted(column[tuple(a)] for a in learned.pivots.tolist())
    return layout, pivots


@pytest.mark.parametrize("family, r, s, symmetries, targets, prime, seeds", [
    ("box", 1, 2, True, "I(1,1,1,0) I(2,1,1,1) I(2,0,1,0)", 1000003, range(2, 8)),
    ("dbox", 0, 2, False, "plain", P63, range(2, 5)),
    # modulo 101 leading coefficients vanish at some of these points
    ("box", 1, 2, True, "I(1,1,1,0) I(2,1,1,1) I(2,0,1,0)", 101, range(100, 160)),
])
def test_targeted_back_substitution_equals_the_full_solve(family, r, s, symmetries, targets, prime, seeds):
    layout, pivots = learned_case(family, r, s, symmetries, targets, prime)
    # every pivot a target: every row of the full solve is compared
    system = compiled_rules.selected_system(layout, pivots, pivots)
    rules = compiled_rules.compile_rules(layout.family, prime)
    unlucky = 0
    for seed in seeds:
        values = points.make_point(layout.family, seed, prime)
        coefficients = compiled_rules.coefficients(layout, system, values, prime)
        full = ibpkit.solve((layout.ptr, layout.idx, coefficients), prime)
        found = system.solve(rules, compiled_rules.point_array(layout.family, values))
        if found is None:
            # only where the pivots differ from the learned ones
            assert full.pivots.tolist() != pivots
            unlucky += 1
            continue
        assert full.pivots.tolist() == pivots
        indptr, indices, data, reduced = found
        assert reduced == len(pivots)
        assert np.array_equal(indptr, full.rows.indptr)
        assert np.array_equal(indices, full.rows.indices)
        assert np.array_equal(data, full.rows.data)
    assert unlucky < len(seeds)
    assert (unlucky > 0) == (prime == 101)


def test_only_the_rows_the_targets_reach_are_reduced():
    # I0 - I2 = 0, I1 - I3 = 0, I2 = 0: I0 reaches the first and the last
    ptr = np.array([0, 2, 4, 5])
    columns = np.array([0, 2, 1, 3, 2], dtype=np.int32)
    sources = np.array([-1, -2, -1, -2, -1], dtype=np.int32)
    seeds = np.zeros((3, 1), dtype=np.int8)
    system = _native.SelectedSystem(ptr, columns, sources, seeds, 4, np.array([0, 1, 2], dtype=np.int32),
                                    np.array([0], dtype=np.int32))
    rules = compiled_rules.compile_rules(families.get_family("tadpole"), 1000003)
    indptr, indices, data, reduced = system.solve(rules, np.array([5, 7], dtype=np.uint64))
    assert (indptr.tolist(), indices.tolist(), data.tolist(), reduced) == ([0, 1], [0], [1], 2)


def test_forward_elimination_finds_pivots_no_equation_leads_with():
    # I0 + I1 = 0 and I0 + I2 = 0 both lead with I0; the second becomes the
    # row of I1: I1 - I2 = 0, and I0 = -I2
    ptr = np.array([0, 2, 4])
    columns = np.array([0, 1, 0, 2], dtype=np.int32)
    sources = np.array([-1, -1, -1, -1], dtype=np.int32)
    system = _native.SelectedSystem(ptr, columns, sources, np.zeros((2, 1), dtype=np.int8), 3,
                                    np.array([0, 1], dtype=np.int32), np.array([0, 1], dtype=np.int32))
    rules = compiled_rules.compile_rules(families.get_family("tadpole"), P63)
    indptr, indices, data, reduced = system.solve(rules, np.array([5, 7], dtype=np.uint64))
    assert indptr.tolist() == [0, 2, 4] and indices.tolist() == [0, 2, 1, 2]
    assert data.tolist() == [1, 1, 1, P63 - 1] and reduced == 2
    # learned with other pivots: refused, for the caller to solve in full
    other = _native.SelectedSystem(ptr, columns, sources, np.zeros((2, 1), dtype=np.int8), 3,
                                   np.array([0, 2], dtype=np.int32), np.array([0], dtype=np.int32))
    assert other.solve(rules, np.array([5, 7], dtype=np.uint64)) is None


@pytest.mark.parametrize("ptr, columns, sources, seeds, pivots, targets, message", [
    ([0, 2], [0, 1], [-1], np.zeros((1, 1)), [0], [0], "compressed rows"),
    ([0, 2], [0, 5], [-1, -1], np.zeros((1, 1)), [0], [0], "column is out of range"),
    ([0, 2], [1, 0], [-1, -1], np.zeros((1, 1)), [0], [0], "must ascend"),
    ([0, 2], [0, 1], [-1, -3], np.zeros((1, 1)), [0], [0], "below -2"),
    ([0, 2], [0, 1], [-1, -1], np.zeros((2, 1)), [0], [0], "one row of exponents"),
    ([0, 2], [0, 1], [-1, -1], np.zeros((1, 1)), [-1], [0], "pivot column is out of range"),
    ([0, 2], [0, 1], [-1, -1], np.zeros((1, 1)), [0], [2], "target column is out of range"),
    ([1, 2], [0, 1], [-1, -1], np.zeros((1, 1)), [0], [0], "compressed rows"),
])
def test_a_bad_layout_is_refused(ptr, columns, sources, seeds, pivots, targets, message):
    with pytest.raises(ValueError, match=message):
        _native.SelectedSystem(np.array(ptr), np.array(columns), np.array(sources),
                               np.asarray(seeds, dtype=np.int8), 2, np.array(pivots), np.array(targets))


def test_rules_of_another_family_or_a_bad_point_are_refused(layouts):
    layout = layouts("box", 1, 1, False)
    system = compiled_rules.selected_system(layout)
    with pytest.raises(ValueError, match="form entries per term"):
        system.coefficients(compiled_rules.compile_rules(families.get_family("dbox"), P63),
                            np.array([3, 4, 5], dtype=np.uint64))
    rules = compiled_rules.compile_rules(layout.family, P63)
    with pytest.raises(ValueError, match="one value per variable"):
        system.coefficients(rules, np.array([3, 4], dtype=np.uint64))


@pytest.mark.parametrize("starts, coeffs, numerators, denominators, message", [
    ([0, 2], [1], [0], [0], "describe polynomials"),
    ([0, 1], [1000003], [0], [0], "not a residue"),
    ([0, 1], [1], [1], [0], "names no polynomial"),
    ([0, 1], [1], [0], [-1], "names no polynomial"),
    ([0, 1], [1], [0, 0], [0], "every slot"),
])
def test_bad_compiled_rules_are_refused(starts, coeffs, numerators, denominators, message):
    with pytest.raises(ValueError, match=message):
        _native.CompiledRules(1000003, 1, np.array(starts), np.zeros(len(coeffs)), np.array(coeffs), 1,
                              np.array(numerators), np.array(denominators))
