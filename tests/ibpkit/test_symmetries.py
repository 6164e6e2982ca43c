"""The symmetry finder: its maps are relabelings, its relations hold, written symmetries are among them."""

from pathlib import Path

import numpy as np
import pytest
import sympy

import ibpkit
from ibpkit import families, symmetries, systems

FAMILIES = Path(__file__).resolve().parents[2] / "examples" / "families"
SHIPPED = families.FAMILIES.folder


def without_written_symmetries(tmp_path, name):
    """A shipped family's file, its written symmetries left out."""
    text = (SHIPPED / ("%s.yaml" % name)).read_text()
    kept = text.split("\nsymmetries:")[0].split("\n# left-right")[0].split("\n# the reflection")[0]
    path = tmp_path / ("%s_found.yaml" % name)
    path.write_text(kept.replace("name: %s" % name, "name: %s_found" % name) + "\n")
    return str(path)


def squares(family):
    """sympy: the denominators' expressions in symbols for the loop scalar
    products and the invariants, and a function giving the same for any
    momentum (a sympy expression in the momenta)."""
    moms = [sympy.Symbol(x) for x in family.loops + family.externals]
    L = len(family.loops)
    table = {str(m): m for m in moms}
    table.update({x: sympy.Symbol(x) for x in family.invariants})
    products = {}
    for (a, b), text in family.products.items():
        products[(a, b)] = products[(b, a)] = sympy.sympify(text, locals=table)
    names = family.loops + family.externals

    def dot(a, b):
        if a >= L and b >= L:
            return products[(names[a], names[b])]
        a, b = sorted((a, b))
        return sympy.Symbol("sp_%s_%s" % (names[a], names[b]))

    def square(expr, mass="0"):
        expr = sympy.expand(expr)
        c = [expr.coeff(m) for m in moms]
        return sympy.expand(sum(c[a] * c[b] * dot(a, b) for a in range(len(moms))
                                for b in range(len(moms)) if c[a] and c[b])
                            - sympy.sympify(mass, locals=table))

    denominators = [square(sympy.sympify(m, locals=table), mass) for m, mass in
                    list(family.propagators) + [(x, "0") for x in family.numerators]]
    return table, moms, denominators, square


@pytest.mark.parametrize("name", ["box", "bubble", "dbox", FAMILIES / "sunrise1m.yaml",
                                  FAMILIES / "box1m.yaml"])
def test_every_found_map_is_a_relabeling_of_the_momenta(tmp_path, name):
    # checked from the map's own text: substitute the images of the momenta into
    # every denominator and compare with what the map says it becomes
    path = without_written_symmetries(tmp_path, name) if isinstance(name, str) else str(name)
    family = families.get_family(path)
    table, moms, denominators, square = squares(family)
    found = symmetries.find(family)
    assert found
    for m in found:
        images = {x: sympy.sympify(t, locals=table) for x, t in zip(moms, m.loops + m.externals)}
        perm = dict(m.perm)
        assert bin(m.source).count("1") == bin(m.target).count("1") == len(perm)
        for j, (mom, mass) in enumerate(list(family.propagators) + [(x, "0") for x in family.numerators]):
            moved = square(sympy.sympify(mom, locals=table).xreplace(images), mass)
            if j in perm:
                assert m.target >> perm[j] & 1 and sympy.expand(moved - denominators[perm[j]]) == 0
            else:
                said = sum(sympy.Rational(a.numerator, a.denominator) * D
                           for a, D in zip(m.alpha[j], denominators)) + sympy.sympify(m.beta[j], locals=table)
                assert sympy.expand(moved - said) == 0
        # the external momenta keep every scalar product
        for (a, b), text in family.products.items():
            moved = square(images[sympy.Symbol(a)] + images[sympy.Symbol(b)]) \
                - square(images[sympy.Symbol(a)]) - square(images[sympy.Symbol(b)])
            assert sympy.expand(moved / 2 - sympy.sympify(text, locals=table)) == 0


@pytest.mark.parametrize("name, written", [
    ("bubble", (1, 0)),
    ("box", (2, 1, 0, 3)),
    # the double box's left-right symmetry, its numerators swapped
    ("dbox", (5, 4, 3, 2, 1, 0, 6, 8, 7)),
])
def test_written_symmetries_are_among_the_found_ones(tmp_path, name, written):
    assert families.get_family(name).rules().permutations[0] == written
    family = families.get_family(without_written_symmetries(tmp_path, name))
    top = (1 << family.nprop) - 1
    images = []
    for m in symmetries.find(family):
        if m.source == m.target == top and all(b == "0" for b in m.beta):
            perm = dict(m.perm)
            for j in range(family.nprop, family.n):
                units = [k for k, a in enumerate(m.alpha[j]) if a]
                if len(units) == 1 and m.alpha[j][units[0]] == 1:
                    perm[j] = units[0]
            images.append(tuple(perm.get(j) for j in range(family.n)))
    assert written in images


def reduced_vectors(system, reduction):
    """{integral exponents: its reduction as a dict {master index: coefficient}}."""
    masters = set(system.masters(reduction.pivots))
    out = {system.exponents(m): {m: 1} for m in masters}
    rows = reduction.rows
    for k, pivot in enumerate(reduction.pivots.tolist()):
        a, b = rows.indptr[k], rows.indptr[k + 1]
        cols, data = rows.indices[a:b].tolist(), rows.data[a:b].tolist()
        if all(c == pivot or c in masters for c in cols):
            out[system.exponents(pivot)] = {c: (system.prime - v) % system.prime
                                            for c, v in zip(cols, data) if c != pivot}
    return out


# families whose masters the symmetries do not relate (as many with them as
# without), so that no found relation may relate two masters either
@pytest.mark.parametrize("name, r, s", [
    ("box", 1, 2),
    ("bubble0", 2, 2),
    (FAMILIES / "box1m.yaml", 1, 2),
])
def test_found_relations_hold_in_the_reduction_without_them(tmp_path, name, r, s):
    # every relation the found maps add, with each integral replaced by its
    # reduction from the identities alone, vanishes at the point
    path = without_written_symmetries(tmp_path, name) if isinstance(name, str) else str(name)
    family = families.get_family(path)
    plain = systems.build_system(family, r, s, 11)
    vectors = reduced_vectors(plain, ibpkit.solve((plain.ptr, plain.idx, plain.val), plain.prime))
    found = systems.build_system(family, r, s, 11, True)
    relations = np.flatnonzero(found.eq_kind < 0)
    checked = 0
    for e in relations.tolist():
        a, b = found.ptr[e], found.ptr[e + 1]
        terms = [(found.exponents(i), int(c)) for i, c in zip(found.idx[a:b], found.val[a:b])]
        if not all(t in vectors for t, _ in terms):
            continue
        total = {}
        for t, c in terms:
            for m, v in vectors[t].items():
                total[m] = (total.get(m, 0) + c * v) % found.prime
        assert not any(total.values()), [(found.label(found.index_of(t)), c) for t, c in terms]
        checked += 1
    assert checked > len(relations) // 2


def test_families_that_write_symmetries_use_those(tmp_path):
    written = systems.build_system(families.get_family("box"), 1, 2, 3, True)
    found = systems.build_system(families.get_family(without_written_symmetries(tmp_path, "box")),
                                 1, 2, 3, True)
    nsym = len(families.get_family("box").symmetries)
    assert written.eq_kind.min() == -nsym
    assert found.eq_kind.min() < -1 and not (found.eq_kind == 0).all()
