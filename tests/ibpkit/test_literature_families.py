"""Master counts and found symmetries of families in examples/families, against published counts.

Each family file is read as a user would give it (no written symmetries, the
numerators chosen by the reader). The masters are those of the seeds'
corner, and the corner is checked to be closed: every integral in it
reduces onto them (runs.point_record refuses otherwise).

- sunrise3m: the two-loop sunrise with three different masses has 4 master
  integrals in its top sector (O. V. Tarasov, Nucl. Phys. B 502 (1997) 455)
  and one product of two tadpoles in each of its 3 two-line sectors: 7.
  No sector maps onto another (the masses differ).
- sunrise1m: with three equal masses, the symmetries leave 2 top-sector
  masters and one product of tadpoles: 3 (as in S. Laporta and E. Remiddi,
  Nucl. Phys. B 704 (2005) 349, and many after them). The identities alone
  see the 7 of the different-mass case. Its top sector's symmetries are the
  5 permutations of its equal-mass lines besides the identity.
- box1m: the one-loop box with massless lines and one massive leg reduces
  to the box and the bubbles in s, t and p4^2: 4 (the triangles with two
  massive legs reduce to bubbles; Z. Bern, L. Dixon and D. A. Kosower, Nucl.
  Phys. B 412 (1994) 751). No relabeling that keeps s, t and p4^2 moves its
  top sector.
- xbox: the two-loop massless non-planar double box has 2 masters in its
  top sector (J. B. Tausk, Phys. Lett. B 469 (1999) 225); with the found
  symmetries the family shows 12 in all, the count known for this family
  (16 from the identities alone). The only relabeling that keeps s and t
  and moves its top sector exchanges p1 <-> p2 together with p3 <-> p4.
- banana3l: the three-loop banana with four equal masses has 3 masters in
  its top sector and one product of three tadpoles: 4 (A. Primo and
  L. Tancredi, Nucl. Phys. B 921 (2017) 316, where different masses give
  11 in the top sector: the identities alone see those 11, with the 4
  products of tadpoles 15). Its top sector's symmetries are the 23
  permutations of its four lines besides the identity.
"""

from pathlib import Path

import pytest

import ibpkit
from ibpkit import families, runs, symmetries, systems

FAMILIES = Path(__file__).resolve().parents[2] / "examples" / "families"


def masters(path, r, s, found):
    system = systems.build_system(families.get_family(path), r, s, 5, found)
    reduction = ibpkit.solve((system.ptr, system.idx, system.val), system.prime)
    # the corner is closed: every integral in it reduces onto the masters
    runs.point_record(runs.make_run(path, r, s, found, "corner"), 5, system, reduction)
    return [system.label(m) for m in system.masters(reduction.pivots)]


def top_automorphisms(family):
    top = (1 << family.nprop) - 1
    return sum(m.source == m.target == top for m in symmetries.find(family))


@pytest.mark.parametrize("name, r, s, alone, found, top, moved", [
    ("sunrise3m", 0, 3, 7, 7, 4, 0),
    ("sunrise1m", 0, 3, 7, 3, 2, 5),
    ("box1m", 1, 1, 4, 4, 1, 0),
    pytest.param("xbox", 1, 2, 16, 12, 2, 1, marks=pytest.mark.slow),
    pytest.param("banana3l", 0, 3, 15, 4, 3, 23, marks=pytest.mark.slow),
])
def test_masters_and_symmetries_agree_with_the_literature(name, r, s, alone, found, top, moved):
    path = str(FAMILIES / ("%s.yaml" % name))
    family = families.get_family(path)
    assert not family.symmetries
    assert len(masters(path, r, s, False)) == alone
    with_symmetries = masters(path, r, s, True)
    assert len(with_symmetries) == found
    in_top = [m for m in with_symmetries if all(int(x) > 0 for x in m[2:-1].split(",")[:family.nprop])]
    assert len(in_top) == top
    assert top_automorphisms(family) == moved
