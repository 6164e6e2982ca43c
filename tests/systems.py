"""Test systems shared by several tests (also importable in child processes)."""

import random

from support import P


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

