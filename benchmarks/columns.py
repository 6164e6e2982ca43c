"""Memory and time of ibpkit.solve on one equation x0 + x_hi, for largest
column indices hi from 10**6 to 2**40, each in a fresh process limited to
8 GB of address space (a solve that needs more fails there, instead of
taking the machine).

    python3 benchmarks/columns.py

Prints the peak resident size of the process after the imports and after
the solve, the solve's time and its masters; the memory should not grow
with hi. Run it against another checkout's package with PYTHONPATH set to
its src/ folder (and the built _native beside it) to compare."""

import json
import subprocess
import sys

INDICES = [10**6, 16 * 10**6, 64 * 10**6, 2**31 - 2, 2**40]

CHILD = """
import json, resource, sys, time
import numpy as np, scipy.sparse
import ibpkit
resource.setrlimit(resource.RLIMIT_AS, (8 * 2**30, 8 * 2**30))
hi = int(sys.argv[1])
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
start = time.perf_counter()
try:
    r = ibpkit.solve((np.array([0, 2]), np.array([0, hi], dtype=np.int64), np.array([1, 1])))
    outcome = "%d masters" % len(r.masters)
except (MemoryError, ValueError) as exc:
    outcome = "%s: %s" % (type(exc).__name__, str(exc).splitlines()[0][:60])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps([base, peak, seconds, outcome]))
"""


def main():
    print("| largest index | RSS after imports MB | peak RSS MB | solve s | result |")
    print("|---|---|---|---|---|")
    for hi in INDICES:
        out = subprocess.run([sys.executable, "-c", CHILD, str(hi)], capture_output=True, text=True)
        if out.returncode != 0:
            print("| %d | | | | exit %d: %s |" % (hi, out.returncode, out.stderr.strip().splitlines()[-1]))
            continue
        base, peak, seconds, outcome = json.loads(out.stdout)
        print("| %d | %.0f | %.0f | %.2f | %s |" % (hi, base, peak, seconds, outcome))


if __name__ == "__main__":
    main()
