"""Learning keeps the equations of the smallest seed corner that reduces the
targets: larger seed bounds for the same targets keep the same equations,
and their points still equal full solves."""

from importlib.resources import files

import pytest

from ibpkit import families, points, reduction, runs


def learned_equations(run):
    learned = reduction.learn_run(run, points.make_point(families.get_family(run.family), 1, run.prime))
    return learned, {(tuple(a), int(k)) for a, k in zip(learned.seeds.tolist(), learned.kinds.tolist())}


@pytest.mark.parametrize("family, symmetries, targets, small, large, prime", [
    ("box", True, "I(2,1,1,1) I(1,1,1,0)", (1, 2), (3, 2), 1000003),
    ("box", False, "I(1,1,1,1)", (0, 1), (2, 3), 2**63 - 25),
    ("bubble", True, "I(2,1) I(1,1)", (1, 1), (3, 2), 2**63 - 25),
    pytest.param("dbox", True, "I(1,2,1,1,1,1,1,0,0) I(1,1,1,1,1,1,1,0,-1)", (1, 2), (2, 2), 2**63 - 25,
                 marks=pytest.mark.slow),
])
def test_larger_seed_bounds_keep_the_equations_of_the_smaller_corner(family, symmetries, targets, small,
                                                                     large, prime):
    small_run = runs.make_run(family, *small, symmetries, targets, prime)
    large_run = runs.make_run(family, *large, symmetries, targets, prime)
    _, kept_small = learned_equations(small_run)
    learned, kept_large = learned_equations(large_run)
    assert kept_large == kept_small
    assert learned.full[0] > len(kept_large)
    for seed in (2, 3):
        assert reduction.reduce_point(large_run, seed, learned) == reduction.reduce_point(large_run, seed)



def test_learned_points_with_found_sector_relations_equal_full_points(tmp_path):
    # a family file without written symmetries: --symmetries adds the found
    # maps' relations, which the native generator does not evaluate; their
    # points take the NumPy generator, and still equal full solves
    text = (files("ibpkit") / "shipped_families" / "box.yaml").read_text()
    path = tmp_path / "box_found.yaml"
    kept = text.split("\nsymmetries:")[0].split("\n# the reflection")[0]
    path.write_text(kept.replace("name: box", "name: box_found") + "\n")
    run = runs.make_run(str(path), 1, 2, True, "I(2,1,1,1) I(1,1,1,0)", 2**63 - 25)
    learned, _ = learned_equations(run)
    assert (learned.kinds < -len(families.get_family(str(path)).symmetries)).any()
    for seed in (2, 3):
        assert reduction.reduce_point(run, seed, learned) == reduction.reduce_point(run, seed)
