"""The estimate of a Laporta system's size and memory (ibpkit.estimate)
against the system generated and solved, each in a fresh process.

    python3 benchmarks/estimate.py [FAMILY:R:S[:sym] ...]

Prints, per system, the estimated and the true equations, integrals and
terms, and the estimated memory against the growth of the peak resident
size while the system is generated and solved (ratios above 1: the
estimate is above what was taken)."""

import json
import subprocess
import sys

CASES = ["box:10:10", "bubble:20:20:sym", "dbox:1:2:sym", "dbox:2:2", "dbox:3:2", "dbox:2:3:sym"]

CHILD = """
import json, resource, sys
import numpy as np
import ibpkit
from ibpkit import estimate, families, systems
family, r, s, sym = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
fam = families.get_family(family)
guess = estimate.estimate_system(fam, r, s, sym)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
system = systems.build_system(fam, r, s, 1, sym)
built = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
ibpkit.solve((system.ptr, system.idx, system.val))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"guess": [guess.equations, guess.integrals, guess.terms, guess.memory],
                  "true": [system.n_equations, system.n_integrals, system.nnz, peak - before],
                  "build": built - before}))
"""


def main(cases):
    print("| system | equations est/true | integrals est/true | terms est/true "
          "| memory est MB | peak growth MB (build) | ratio |")
    print("|---|---|---|---|---|---|---|")
    for case in cases:
        family, r, s, *sym = case.split(":")
        out = subprocess.run([sys.executable, "-c", CHILD, family, r, s, "1" if sym else "0"],
                             capture_output=True, text=True, check=True)
        got = json.loads(out.stdout)
        (ge, gi, gt, gm), (te, ti, tt, tm) = got["guess"], got["true"]
        print("| %s | %d / %d | %d / %d | %d / %d | %.0f | %.0f (%.0f) | %.2f |"
              % (case, ge, te, gi, ti, gt, tt, gm / 2**20, tm / 2**20, got["build"] / 2**20,
                 gm / max(tm, 1)))


if __name__ == "__main__":
    main(sys.argv[1:] or CASES)
