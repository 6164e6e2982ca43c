"""Five-point massless families for the benchmarks, written as family files.

    import five_point; paths = five_point.write_families(folder)   # {"pentagon": path, ...}
    python3 benchmarks/five_point.py FOLDER                          # the same files

Momenta p1..p4 are independent, p5 = -p1-p2-p3-p4, all massless; the
invariants are the planar ones s12, s23, s34, s45, s51 (s_ij = (p_i + p_j)^2),
so that 2 p1.p3 = s45 - s12 - s23, 2 p1.p4 = s23 - s45 - s51 and
2 p2.p4 = s51 - s23 - s34.
"""

import os

HEAD = """loops: %s
externals: [p1, p2, p3, p4]
invariants: {s12: 2, s23: 2, s34: 2, s45: 2, s51: 2}
products:
  p1.p1: 0
  p2.p2: 0
  p3.p3: 0
  p4.p4: 0
  p1.p2: s12/2
  p2.p3: s23/2
  p3.p4: s34/2
  p1.p3: (s45 - s12 - s23)/2
  p2.p4: (s51 - s23 - s34)/2
  p1.p4: (s23 - s45 - s51)/2
"""

FAMILIES = {
    # the one-loop massless pentagon
    "pentagon": ("[k]", ["k", "k + p1", "k + p1 + p2", "k + p1 + p2 + p3",
                         "k + p1 + p2 + p3 + p4"], []),
    # the two-loop planar pentagon-box: k1 runs through the pentagon (legs p1,
    # p2, p3), k2 through the box (legs p4, p5); three irreducible numerators
    "pentabox": ("[k1, k2]", ["k1", "k1 + p1", "k1 + p1 + p2", "k1 + p1 + p2 + p3",
                              "k2 - p1 - p2 - p3", "k2 - p1 - p2 - p3 - p4", "k2", "k1 + k2"],
                 ["k1 + p1 + p2 + p3 + p4", "k2 + p1", "k2 + p1 + p2"]),
}


def write_families(folder):
    """Write pentagon.yaml and pentabox.yaml into `folder`; {name: path}."""
    paths = {}
    for name, (loops, propagators, numerators) in FAMILIES.items():
        text = "name: %s\n" % name + HEAD % loops
        text += "propagators:\n" + "".join("  - %s\n" % p for p in propagators)
        if numerators:
            text += "numerators:\n" + "".join("  - %s\n" % p for p in numerators)
        paths[name] = os.path.join(folder, name + ".yaml")
        with open(paths[name], "w", encoding="utf-8") as f:
            f.write(text)
    return paths


PENTAGON_TARGETS = {
    "r1": "I(2,1,1,1,1)",
    "r2": "I(2,2,1,1,1);I(3,1,1,1,1)",
}
#: the top sector with one dot, and with one numerator on each irreducible numerator
PENTABOX_TARGETS = ("I(2,1,1,1,1,1,1,1,0,0,0);I(1,1,1,1,1,1,1,1,-1,0,0);"
                    "I(1,1,1,1,1,1,1,1,0,-1,0);I(1,1,1,1,1,1,1,1,0,0,-1)")


if __name__ == "__main__":
    import sys

    if len(sys.argv) != 2:
        sys.exit("error: give one folder to write pentagon.yaml and pentabox.yaml in: "
                 "python3 benchmarks/five_point.py FOLDER")
    os.makedirs(sys.argv[1], exist_ok=True)
    for path in write_families(sys.argv[1]).values():
        print(path)
