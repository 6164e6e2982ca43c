"""Five-point massless families, built from Python as families.Family objects.

    import five_point; five_point.register()   # then "pentagon" and "pentabox" are known

Momenta p1..p4 are independent, p5 = -p1-p2-p3-p4, all massless; the
invariants are the planar ones s12, s23, s34, s45, s51 (s_ij = (p_i + p_j)^2),
so that 2 p1.p3 = s45 - s12 - s23, 2 p1.p4 = s23 - s45 - s51 and
2 p2.p4 = s51 - s23 - s34.
"""

from ibpkit import families

INVARIANTS = ["s12", "s23", "s34", "s45", "s51"]


def products():
    p1, p2, p3, p4 = "p1", "p2", "p3", "p4"
    half = lambda e: "(%s)/2" % e
    return {(p1, p1): "0", (p2, p2): "0", (p3, p3): "0", (p4, p4): "0",
            (p1, p2): half("s12"), (p2, p3): half("s23"), (p3, p4): half("s34"),
            (p1, p3): half("s45 - s12 - s23"), (p1, p4): half("s23 - s45 - s51"),
            (p2, p4): half("s51 - s23 - s34")}


def pentagon():
    """The one-loop massless pentagon."""
    return families.Family(
        name="pentagon", loops=["k"], externals=["p1", "p2", "p3", "p4"], products=products(),
        invariants=list(INVARIANTS),
        propagators=[("k", "0"), ("k + p1", "0"), ("k + p1 + p2", "0"),
                     ("k + p1 + p2 + p3", "0"), ("k + p1 + p2 + p3 + p4", "0")])


def pentabox():
    """The two-loop planar pentagon-box: k1 runs through the pentagon (legs
    p1, p2, p3), k2 through the box (legs p4, p5); three numerators."""
    return families.Family(
        name="pentabox", loops=["k1", "k2"], externals=["p1", "p2", "p3", "p4"],
        products=products(), invariants=list(INVARIANTS),
        propagators=[("k1", "0"), ("k1 + p1", "0"), ("k1 + p1 + p2", "0"),
                     ("k1 + p1 + p2 + p3", "0"),
                     ("k2 - p1 - p2 - p3", "0"), ("k2 - p1 - p2 - p3 - p4", "0"), ("k2", "0"),
                     ("k1 + k2", "0")],
        numerators=["k1 + p1 + p2 + p3 + p4", "k2 + p1", "k2 + p1 + p2"])


def register():
    """Make both families known by name (families.get_family)."""
    for family in (pentagon(), pentabox()):
        families.FAMILIES[family.name] = family


PENTAGON_TARGETS = {
    "r1": "I(2,1,1,1,1)",
    "r2": "I(2,2,1,1,1);I(3,1,1,1,1)",
}
#: the top sector with one dot, and with one numerator on each irreducible numerator
PENTABOX_TARGETS = ("I(2,1,1,1,1,1,1,1,0,0,0);I(1,1,1,1,1,1,1,1,-1,0,0);"
                    "I(1,1,1,1,1,1,1,1,0,-1,0);I(1,1,1,1,1,1,1,1,0,0,-1)")
