"""Family files and their found symmetries: derivation times and the pentagon-box system.

    python3 benchmarks/families.py [--only pentabox|tribox|systems]

Prints, for the two-loop five-point pentagon-box and the three-loop
four-point triple box of examples/families, the time to read the file (its
checks and its identities' rules), to find its zero sectors and to find its
sector symmetries; then the pentagon-box's Laporta system at r=1, s=2
without and with the found symmetries: equations, integrals, the
generation and solve times and the masters, with their ratios. Times are
seconds of one process on this machine, measured in the same run.
"""

import argparse
import pathlib
import platform
import sys
import time

import ibpkit
from ibpkit import families, rules, symmetries, systems

FAMILIES = pathlib.Path(__file__).resolve().parents[1] / "examples" / "families"


def derive(name):
    path = str(FAMILIES / ("%s.yaml" % name))
    start = time.perf_counter()
    family = families.get_family(path)
    read = time.perf_counter()
    rules.zero_sectors(family)
    zero = time.perf_counter()
    found = symmetries.find(family)
    done = time.perf_counter()
    reps = len(set(symmetries.representatives(family).values()))
    print("| %s | %d | %d | %.2f | %.2f | %.2f | %d | %d |" % (
        name, len(family.loops), family.nprop, read - start, zero - read, done - zero,
        len(found), reps), flush=True)
    return family


def system(family, r, s, found):
    start = time.perf_counter()
    built = systems.build_system(family, r, s, 5, found)
    generated = time.perf_counter() - start
    start = time.perf_counter()
    reduction = ibpkit.solve((built.ptr, built.idx, built.val), built.prime)
    solved = time.perf_counter() - start
    masters = len(built.masters(reduction.pivots))
    print("| %s | %s | %d | %d | %d | %.2f | %.2f | %d |" % (
        family.name, "found" if found else "none", built.n_equations, built.n_integrals, built.nnz,
        generated, solved, masters), flush=True)
    return built.n_equations, solved, masters


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--only", choices=["pentabox", "tribox", "systems"])
    args = parser.parse_args()
    print("`%s` on %s, Python %s" % (" ".join(sys.argv), platform.machine(), platform.python_version()))
    print()
    print("| family | loops | propagators | read s | zero sectors s | symmetries s | maps | "
          "representatives |")
    print("|---|---|---|---|---|---|---|---|")
    pentabox = derive("pentabox") if args.only in (None, "pentabox", "systems") else None
    if args.only in (None, "tribox"):
        derive("tribox")
    if pentabox is None or args.only == "pentabox":
        return
    print()
    print("| family | symmetries | equations | integrals | nonzeros | generation s | solve s | masters |")
    print("|---|---|---|---|---|---|---|---|")
    plain = system(pentabox, 1, 2, False)
    found = system(pentabox, 1, 2, True)
    print()
    print("with the found symmetries: %.2fx the equations, %.2fx the solve time, %d masters against %d"
          % (found[0] / plain[0], found[1] / plain[1], found[2], plain[2]))


if __name__ == "__main__":
    main()
