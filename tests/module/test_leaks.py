"""No leaks: the resident size stays flat over many calls, and the reference counts of the
arguments return to their values after successful, refused and failing calls.

Tests that measure the resident size skip themselves in the sanitized run (IBP_SANITIZED set):
the sanitizer keeps freed memory in quarantine.
"""

import ast
import gc
import os
import sys

import pytest

import ibp_solver_num as m
from support import not_sanitized

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 2**20


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def fresh(v):
    """An int object of its own (not a cached small int or a shared constant)."""
    return int(str(v))


def small_system():
    return [{fresh(1000 + 3 * k + j): fresh(k + j + 1) for j in range(3)} for k in range(6)] + [
        {fresh(1000): fresh(5), fresh(1004): fresh(7)}
    ]


def small_calls():
    """One successful, one refused and one failing call of every function, as (name, args)."""
    eqs = small_system()
    blocks = [(fresh(k), [dict(e) for e in b]) for k, b in m.ibps_to_blocks(eqs)]
    rows = [(fresh(k), dict(e)) for k, e in m.gauss_fwd_elim(blocks, False)]
    bad = eqs[:-1] + [{fresh(1): 2.5}]
    missing = [(fresh(7), {fresh(5): fresh(1)}), (fresh(5), {fresh(5): fresh(1), fresh(7): fresh(2)})]
    return {
        "ibps_to_blocks": [(eqs,), (bad,)],
        "replace_sint": [(fresh(1000), eqs), (fresh(1000), bad), (fresh(5), [{fresh(6): 1}, {fresh(5): 1}])],
        "gauss_fwd_elim": [(blocks, False), (blocks + [(1, bad)], False)],
        "gauss_bwd_elim": [(rows, False), (rows + [(1, 2)], False), (missing, False)],
        "solve_ibps": [(eqs, False), (bad, False), (eqs, "no")],
    }


def call(name, args):
    try:
        return getattr(m, name)(*args)
    except (TypeError, IndexError):
        return None


@not_sanitized
@pytest.mark.parametrize("name", ["ibps_to_blocks", "replace_sint", "gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps"])
def test_ten_thousand_small_calls_keep_the_resident_size_flat(name):
    cases = small_calls()[name]
    for _ in range(1000):
        for args in cases:
            call(name, args)
    before = rss()
    for _ in range(10_000):
        for args in cases:
            call(name, args)
    grown = rss() - before
    print(f"{name}: RSS {before / MIB:.1f} MiB -> {(before + grown) / MIB:.1f} MiB after 10^4 x {len(cases)} calls")
    assert grown < 2 * MIB


def chain_system(n, width=7):
    """n equations {k: 1, k+1: 2, k+width: 3}: no forward work, every row reduced in back substitution."""
    return [{k: 1, k + 1: 2, k + width: 3} for k in range(n)]


BIG_CALLS = ["ibps_to_blocks", "replace_sint", "gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps"]


@pytest.fixture(scope="module")
def big_arguments():
    eqs = chain_system(100_000)
    blocks = m.ibps_to_blocks(eqs)
    rows = m.gauss_fwd_elim(blocks, False)
    return {
        "ibps_to_blocks": (eqs,),
        "replace_sint": (1, eqs),
        "gauss_fwd_elim": (blocks, False),
        "gauss_bwd_elim": (rows, False),
        "solve_ibps": (eqs, False),
    }


@not_sanitized
@pytest.mark.parametrize("name", BIG_CALLS)
def test_twenty_calls_on_a_hundred_thousand_equations_keep_the_resident_size_flat(name, big_arguments):
    fn, args = getattr(m, name), big_arguments[name]
    # Warm-up: the allocators settle at the peak of one call.
    warm = []
    for _ in range(3):
        fn(*args)
        warm.append(rss())
    sizes = []
    for _ in range(20):
        fn(*args)
        sizes.append(rss())
    print(f"{name} on 10^5 equations: RSS {max(warm) / MIB:.1f} MiB after warm-up, "
          f"{sizes[-1] / MIB:.1f} MiB after 20 calls (at most {max(sizes) / MIB:.1f} MiB)")
    # One leaked copy of the system would add several MiB per call.
    assert max(sizes) - max(warm) < 8 * MIB


def objects_in(value):
    """Every container, key and value in an argument (ints of their own included)."""
    out = [value]
    if isinstance(value, dict):
        for k, v in value.items():
            out += objects_in(k) + objects_in(v)
    elif isinstance(value, (list, tuple)):
        for x in value:
            out += objects_in(x)
    return out


def references_held(result):
    """The reference counts of a result and of the containers in it."""
    counts = [sys.getrefcount(result)]
    for item in result:
        counts.append(sys.getrefcount(item))
        if isinstance(item, tuple):
            counts.append(sys.getrefcount(item[1]))
    return counts


def ref_counts(objects):
    gc.collect()
    return [sys.getrefcount(x) for x in objects]


def own_objects(values):
    """The objects of the arguments that nothing else shares (not small ints, bools or None)."""
    shared = lambda x: x is None or type(x) is bool or (type(x) is int and -5 <= x <= 256)  # noqa: E731
    return [x for v in values for x in objects_in(v) if not shared(x)]


@pytest.mark.parametrize(
    "name, index",
    [(name, i) for name, cases in small_calls().items() for i in range(len(cases))],
)
def test_reference_counts_of_arguments_return_to_their_values(name, index):
    args = small_calls()[name][index]
    objects = own_objects(args)
    before = ref_counts(objects)
    for _ in range(3):
        result = call(name, args)
    assert ref_counts(objects) == before
    # What comes back is owned by the caller alone: referenced exactly like a copy built in Python.
    if result is not None:
        assert references_held(result) == references_held(ast.literal_eval(repr(result)))


def test_reference_counts_when_the_callers_objects_raise():
    class Boom(Exception):
        pass

    items = small_system()
    objects = own_objects(items)
    before = ref_counts(objects)

    def gen():
        yield from items
        raise Boom

    class BadItems:
        def __getitem__(self, key):
            return 0

        def items(self):
            yield from items[0].items()
            raise Boom

    for args in ((gen(), False), ([*items, BadItems()], False)):
        with pytest.raises(Boom):
            m.solve_ibps(*args)
        del args
    assert ref_counts(objects) == before
