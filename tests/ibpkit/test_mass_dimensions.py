"""Invariants of any mass dimension: a mass of dimension 1 beside masses
squared reconstructs, and dimensions that cannot be scaled away are refused
before any work."""

import io

import pytest
import sympy

from ibpkit.runs import make_run
from ibpkit import families, points
from ibpkit.reconstruct import reconstruct

# the shipped bubble with its mass m of dimension 1: msq = m^2
BUBBLE_M = (families.FAMILIES.folder / "bubble.yaml").read_text().replace(
    "name: bubble", "name: bubblem").replace("{s: 2, msq: 2}", "{s: 2, m: 1}").replace(
    ", msq]", ", m^2]")


def family_with(dims):
    return families.Family("f", ["k"], ["p"], {("p", "p"): "s"}, list(dims),
                           [("k", "0"), ("k + p", "0")], dimensions=dims)


@pytest.mark.parametrize("dims, first, rest, weights", [
    ({"s": 2, "t": 2}, "s", ("t",), (1,)),
    ({"s": 2, "m": 1}, "m", ("s",), (2,)),
    ({"s": 2, "r": 0}, "s", ("r",), (0,)),
    ({"s": 4, "t": 2, "u": -2}, "t", ("s", "u"), (2, -1)),
])
def test_the_invariant_set_to_1_divides_every_dimension(dims, first, rest, weights):
    scale = points.scaling(family_with(dims))
    assert (scale.first, scale.rest, scale.weights) == (first, rest, weights)


@pytest.mark.parametrize("dims", [{"s": 4, "t": 6}, {"s": 0, "t": 0}])
def test_dimensions_that_cannot_be_scaled_away_are_refused_before_any_work(dims):
    stream = io.StringIO()
    with pytest.raises(ValueError, match="cannot be scaled away"):
        reconstruct(make_run(family_with(dims), 1, 1, targets="I(2,1)"), stream=stream)
    assert stream.getvalue() == ""


def test_a_mass_of_dimension_1_reconstructs_as_its_square_does(tmp_path):
    path = tmp_path / "bubblem.yaml"
    path.write_text(BUBBLE_M)
    targets = "I(2,1);I(2,2);I(1,0)"
    with_m = reconstruct(make_run(str(path), 2, 1, targets=targets), seed=5, progress=False)
    with_msq = reconstruct(make_run("bubble", 2, 1, targets=targets), seed=5, progress=False)
    assert with_m.masters == with_msq.masters
    m, msq = sympy.symbols("m msq")
    for target, row in with_msq.reductions.items():
        for master, expr in row.items():
            assert sympy.simplify(with_m.reductions[target][master] - expr.subs(msq, m**2)) == 0
