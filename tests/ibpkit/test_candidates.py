"""Candidate denominator factors of a family (ibpkit.reconstruct.candidates): the
invariants, their sums and differences and the Gram determinants, each
irreducible and once, in the reduced variables (d, x1/x0, ...)."""

import sympy

from ibpkit.reconstruct.candidates import candidate_factors
from ibpkit.families import Family, get_family

# the massless pentagon: p5 = -p1-p2-p3-p4, planar invariants s_{i,i+1}
PRODUCTS = {("p1", "p2"): "s12/2", ("p2", "p3"): "s23/2", ("p3", "p4"): "s34/2",
            ("p1", "p3"): "(s45 - s12 - s23)/2", ("p2", "p4"): "(s51 - s23 - s34)/2",
            ("p1", "p4"): "(s23 - s45 - s51)/2"}
PENTAGON = Family("pentagon", ["k"], ["p1", "p2", "p3", "p4"],
                  {**PRODUCTS, **{("p%d" % i, "p%d" % i): "0" for i in range(1, 5)}},
                  ["s12", "s23", "s34", "s45", "s51"],
                  [("k", "0"), ("k + p1", "0"), ("k + p1 + p2", "0"), ("k + p1 + p2 + p3", "0"),
                   ("k + p1 + p2 + p3 + p4", "0")])


def as_sympy(poly, names):
    zs = sympy.symbols(names)
    return sympy.expand(sum(c * sympy.prod([z ** e for z, e in zip(zs, exps[1:])])
                            for exps, c in poly.items()))


def test_the_box_offers_its_ratio_its_sum_and_its_difference():
    # s, t, s + t (the Gram determinant of p1, p2, p3), s - t; with s = 1
    got = {tuple(sorted(p.items())) for p in candidate_factors(get_family("box"))}
    assert got == {(((0, 1), 1),), (((0, 0), 1), ((0, 1), 1)), (((0, 0), 1), ((0, 1), -1))}


def test_the_pentagon_offers_the_five_point_gram_determinant():
    found = candidate_factors(PENTAGON)
    names = "z1:5"
    polys = [as_sympy(p, names) for p in found]
    # irreducible, distinct, none constant
    for poly in polys:
        assert len(sympy.factor_list(poly)[1]) == 1 and sympy.factor_list(poly)[1][0][1] == 1
        assert not poly.is_number
    assert len({sympy.factor_terms(p) for p in polys}) == len(polys)
    # the Gram determinant of p1..p4 in s12 = 1, written out by hand from the products
    z1, z2, z3, z4 = sympy.symbols(names)
    s12, s23, s34, s45, s51 = 1, z1, z2, z3, z4
    g = sympy.Matrix([[0, s12, s45 - s12 - s23, s23 - s45 - s51],
                      [s12, 0, s23, s51 - s23 - s34],
                      [s45 - s12 - s23, s23, 0, s34],
                      [s23 - s45 - s51, s51 - s23 - s34, s34, 0]]).det()
    assert any(sympy.simplify(g / p).is_number for p in polys)
    # an invariant, and a difference (s12 - s45, the sign of its constant kept)
    assert z1 in polys
    assert 1 - z3 in polys
