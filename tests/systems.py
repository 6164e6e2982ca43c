"""Test systems and helpers shared by tests that run the module in child processes."""

import os
import random

P = 1000003


def banded_with_combinations(count, span, seed=5):
    """`count` equations of 2 to 5 terms among 9 neighbouring integrals, starting below
    `span`; about a quarter of them are combinations of two earlier ones."""
    rng = random.Random(seed)
    eqs = []
    for e in range(count):
        if e > 1 and rng.random() < 0.25:
            a, b, f = rng.choice(eqs), rng.choice(eqs), rng.randrange(1, P)
            eq = dict(a)
            for k, v in b.items():
                eq[k] = (eq.get(k, 0) + f * v) % P
            eqs.append({k: v for k, v in eq.items() if v})
        else:
            at = rng.randrange(span)
            eqs.append({at + rng.randrange(9): rng.randrange(1, 1000) for _ in range(rng.randint(2, 5))})
    return eqs


def mapped():
    """The address space this process has mapped, in bytes: what a limit on it counts."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def importable_in_children(env):
    """`env` with this directory on PYTHONPATH, so that a child process can import this module."""
    here = os.path.dirname(os.path.abspath(__file__))
    return {**env, "PYTHONPATH": os.pathsep.join(filter(None, [env.get("PYTHONPATH"), here]))}
