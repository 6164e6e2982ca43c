"""Reduce the one-loop box at a few points, in this process, and print the file.

    python3 examples/scan.py [--points N] [--out FILE]

The job of `python3 -m ibpkit scan box --scheduler serial`, written out with
the library's calls: one JSON record per point, each target's coefficients on
the masters.
"""

import argparse
import json

from ibpkit import records
from ibpkit import runs
from ibpkit import scan


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--points", type=int, default=4)
    parser.add_argument("--out", default="box_scan.jsonl")
    args = parser.parse_args(argv)

    run = runs.make_run("box", r=1, s=2, symmetries=True, targets="I(1,1,1,0) I(2,1,1,1)")
    result = scan.run_scan(run, range(1, args.points + 1), args.out, progress=False)
    print("%d points reduced, %d were already in %s" % (len(result.reduced), len(result.resumed), args.out))
    for seed, record in sorted(records.read_results(args.out, run).items()):
        print(seed, json.dumps(record["reductions"]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
