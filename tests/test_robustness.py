"""Exhausted memory, leaks, threads, extreme systems, and arguments that change while being read.

Tests that measure the resident size or limit the address space skip themselves in the
sanitized run (IBP_SANITIZED set): the sanitizer reserves terabytes of address space and keeps
freed memory in quarantine, so neither measure means anything there.
"""

import ast
import gc
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import ibp_solver_num as m
import reference as ref
from systems import importable_in_children

P = ref.P
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
SANITIZED = bool(os.environ.get("IBP_SANITIZED"))
not_sanitized = pytest.mark.skipif(SANITIZED, reason="meaningless under the address sanitizer")
# The million-element extremes run at a tenth of their size under the sanitizer: they check
# memory safety there, which needs the same paths, not the same size.
MILLION = 10**5 if SANITIZED else 10**6
PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 2**20


def run_child(code, timeout=300, **settings):
    """Runs `code` in a fresh interpreter that imports the same module, with the environment
    variables `settings` set; returns the finished process.

    A sanitizer report of the child goes to the child's stderr, where the test sees it.
    """
    env = {**os.environ, **settings}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            env[name] = ":".join(o for o in env[name].split(":") if not o.startswith("log_path="))
    # The shared test systems are importable in the child.
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout,
        env=importable_in_children(env),
    )


def check_child(code, **settings):
    """Runs `code` as run_child does and checks that it finished normally, printing only "ok"."""
    child = run_child(code, **settings)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "ok\n"


# ---------------------------------------------------------------------------------------------
# Exhausted memory.


@not_sanitized
def test_exhausted_memory_raises_memory_error_and_the_interpreter_goes_on():
    # Every row of the arrowhead system fills in: n^2 terms (about 290 MB for n = 6000) from an
    # input of 3n terms, far beyond the 64 MiB the child may still map.
    check_child(
        """
        import ctypes
        import resource
        import threading
        import ibp_solver_num as m
        from systems import mapped

        libc = ctypes.CDLL("libc.so.6")

        def held():
            # Resident memory once the allocator has handed its free pages back: what a call
            # left behind, not what the allocator keeps mapped for reuse.
            libc.malloc_trim(0)
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        # A process that has started a thread, as most do (the module's own helpers, a
        # numerical library's pool): there the C library keeps what a failed allocation
        # leaves freed for reuse rather than handing it back, so what shows a leak is memory
        # held that grows from one failed call to the next.
        threading.Thread(target=lambda: None).start()

        n = 6000
        arrow = [dict.fromkeys(range(n + 1), 1)] + [{0: 1, k: 2} for k in range(1, n + 1)]
        blocks = m.ibps_to_blocks(arrow)
        small = [{1: 1, 2: 1, 3: 1}, {1: 1, 2: 2, 3: 3}, {2: 1, 3: 2, 4: 1}]
        expected = [(4, {4: 1}), (2, {2: 1, 3: 2}), (1, {1: 1, 3: 1000002})]
        limit = mapped() + 64 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        after = []
        for call in (lambda: m.solve_ibps(arrow, False), lambda: m.gauss_fwd_elim(blocks, False)) * 3:
            try:
                call()
            except MemoryError:
                pass
            else:
                raise SystemExit("no MemoryError")
            after.append(held())
            # The next call works.
            assert m.solve_ibps(small, False) == expected
        # The failed calls released what they had taken: from the second on, the memory held
        # does not grow (what the first leaves held is the C library's reserve, reused then).
        assert max(after[1:]) - after[1] < 16 * 2**20, after
        print("ok")
        """
    )


@not_sanitized
def test_running_out_of_memory_while_writing_a_result_raises_memory_error():
    # At every headroom, from too little for anything to enough for all, a call gives its
    # result or raises MemoryError, whether memory runs out while solving or while writing
    # the result, and the garbage collector, paused while a result is written, runs again.
    check_child(
        """
        import gc
        import resource
        import ibp_solver_num as m
        from systems import mapped

        eqs = [{k: 1, k + 1: 2, k + 7: 3} for k in range(40000)]
        calls = {
            "ibps_to_blocks": lambda: m.ibps_to_blocks(eqs),
            "replace_sint": lambda: m.replace_sint(1, eqs),
            "solve_ibps": lambda: m.solve_ibps(eqs, False),
        }
        base = mapped()
        outcomes, results = set(), []
        for headroom in range(0, 48, 2):
            for name, call in calls.items():
                resource.setrlimit(resource.RLIMIT_AS, (base + headroom * 2**20, resource.RLIM_INFINITY))
                try:
                    results.append((name, call()))
                    outcomes.add("result")
                except MemoryError:
                    outcomes.add("MemoryError")
                except Exception as exc:
                    outcomes.add(repr(exc))
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                assert gc.isenabled(), (name, headroom)
        assert outcomes == {"result", "MemoryError"}, outcomes
        assert all(result == calls[name]() for name, result in results)
        print("ok")
        """
    )


@not_sanitized
def test_sweeps_under_an_address_space_limit_raise_memory_error_or_finish():
    # The sweeps of a system this size would share their rows out among threads. Under a
    # limit on the address space every call, at every headroom from none up, either gives
    # the full result or raises MemoryError; the process is never ended. (A helper thread
    # that runs out of memory before its first exception cannot raise one.)
    check_child(
        """
        import resource
        import ibp_solver_num as m
        from systems import banded_with_combinations, mapped

        blocks = m.ibps_to_blocks(banded_with_combinations(30000, 22000))
        expected = m.gauss_fwd_elim(blocks, False)
        base = mapped()
        outcomes = set()
        for headroom in range(0, 40, 2):
            limit = base + headroom * 2**20
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
            try:
                outcomes.add(m.gauss_fwd_elim(blocks, False) == expected)
            except MemoryError:
                outcomes.add("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert outcomes <= {True, "MemoryError"}, outcomes
        assert m.gauss_fwd_elim(blocks, False) == expected
        print("ok")
        """
    )


# ---------------------------------------------------------------------------------------------
# Leaks: resident size and reference counts.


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


# ---------------------------------------------------------------------------------------------
# Threads.


def test_calls_from_several_threads_all_get_their_own_results():
    rng = random.Random(7)

    def expected(name, *args):
        try:
            return getattr(ref, name)(*args)
        except IndexError:
            return IndexError

    work = []
    for t in range(4):
        eqs = ref.random_system(rng, 40, 30)
        blocks = ref.ibps_to_blocks(eqs)
        rows = ref.solve_ibps(eqs, False)[::-1]
        work.append(
            [
                ("solve_ibps", (eqs, False), expected("solve_ibps", eqs, False)),
                ("ibps_to_blocks", (eqs,), expected("ibps_to_blocks", eqs)),
                ("gauss_fwd_elim", (blocks, False), expected("gauss_fwd_elim", blocks, False)),
                ("gauss_bwd_elim", (rows, False), expected("gauss_bwd_elim", rows, False)),
                ("replace_sint", (t, eqs), expected("replace_sint", t, eqs)),
                ("solve_ibps", ([{1: 1}, {1: 1.5}], False), TypeError),
            ]
        )

    def slow(eqs):
        # Gives the other threads the interpreter in the middle of converting this argument.
        for e in eqs:
            time.sleep(0)
            yield e

    failures = []
    start = threading.Barrier(len(work))

    def worker(cases):
        start.wait()
        for round_ in range(30):
            for name, args, expected in cases:
                if round_ % 2 and isinstance(args[0], list) and args[0] and isinstance(args[0][0], dict):
                    args = (slow(args[0]),) + args[1:]
                try:
                    got = getattr(m, name)(*args)
                except (TypeError, IndexError) as exc:
                    got = type(exc)
                if got != expected:
                    failures.append((name, got, expected))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(cases,)) for cases in work]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert failures == []


# ---------------------------------------------------------------------------------------------
# The interpreter's object allocator.


@pytest.mark.parametrize(
    "settings",
    [
        {"PYTHONMALLOC": "pymalloc"},
        {"PYTHONMALLOC": "pymalloc_debug"},
        {"PYTHONMALLOC": "pymalloc", "IBP_SOLVER_NUM_THREADS": "1"},  # no helper thread
    ],
    ids=["pymalloc", "pymalloc_debug", "one-thread"],
)
def test_large_results_leave_the_object_allocator_working(settings):
    # A large result is written into arenas that are asked for ahead and faulted in by a
    # helper thread. Afterwards the interpreter's own arena allocator is back: objects made
    # later take their arenas from it, and every arena goes back to it when its objects go,
    # whoever asked for it. (The sanitized run makes objects with malloc, so this runs the
    # arena path in a child that uses the interpreter's object allocator.)
    check_child(
        f"""
        import gc
        import ibp_solver_num as m

        n = {MILLION // 10}
        eqs = [{{k: 1, k + 1: 2, k + 7: 3}} for k in range(n)]

        def calls():
            blocks = m.ibps_to_blocks(eqs)
            rows = m.gauss_fwd_elim(blocks, False)
            return [m.solve_ibps(eqs, False), blocks, rows, m.gauss_bwd_elim(rows, False), m.replace_sint(1, eqs)]

        first = calls()
        junk = [(i, {{i: -i}}) for i in range(5 * n)]
        second = calls()
        assert first == second
        del first, junk
        gc.collect()
        assert calls() == second
        print("ok")
        """,
        **settings,
    )


# ---------------------------------------------------------------------------------------------
# Extremes.


def test_extreme_indices_and_coefficients_in_one_system():
    lo, hi = INT32_MIN, INT32_MAX
    eqs = [
        {lo: hi, 0: -hi, hi: lo},
        {lo: lo, hi: 1},
        {lo: -hi, 5: hi, hi: hi},
        {0: lo, 5: -hi},
        {hi: lo, 5: 1},
        {lo: P, hi: -P},
    ]
    blocks = ref.ibps_to_blocks(eqs)
    rows = ref.gauss_fwd_elim(blocks, False)
    assert m.ibps_to_blocks(eqs) == blocks
    assert m.gauss_fwd_elim(blocks, False) == rows
    assert m.gauss_bwd_elim(rows, False) == ref.gauss_bwd_elim(rows, False)
    assert m.solve_ibps(eqs, False) == ref.solve_ibps(eqs, False)
    for var in (lo, hi, 0):
        ordered = sorted(eqs, key=lambda e: var not in e)  # a pivot that holds var
        assert m.replace_sint(var, ordered) == ref.replace_sint(var, ordered)


def test_one_equation_with_a_million_terms():
    n = MILLION
    rng = random.Random(1)
    eq = {k: rng.randint(INT32_MIN, INT32_MAX) for k in rng.sample(range(INT32_MIN, INT32_MAX), n)}
    other = {k: rng.choice((-1, 1, INT32_MAX)) for k in eq}
    leading = min(eq)
    assert m.solve_ibps([eq], False) == [(leading, {k: eq[k] % P for k in sorted(eq) if eq[k] % P})]
    assert m.replace_sint(leading, [eq, other]) == ref.replace_sint(leading, [eq, other])


def test_a_million_one_term_equations():
    n = MILLION
    eqs = [{k: k - n // 2} for k in range(n)]
    expected = [(k, {k: (k - n // 2) % P}) for k in range(n - 1, -1, -1) if (k - n // 2) % P]
    assert m.solve_ibps(eqs, False) == expected
    # The same integrals over and over: every block cancels down to its first equation.
    repeated = [{k % 1000: k // 1000 + 1} for k in range(n)]
    assert m.solve_ibps(repeated, False) == [(k, {k: 1}) for k in range(999, -1, -1)]


def test_forward_elimination_chain_ten_thousand_deep():
    # One extra row in block 0 is carried through every block in turn, one sweep each.
    n = 10**4
    pivots = [{k: 1, k + 1: 1} for k in range(n)]
    eqs = pivots + [{0: 1, n + 1: 1}]
    sign = lambda k: 1 if k % 2 == 0 else P - 1  # noqa: E731
    rows = m.gauss_fwd_elim(m.ibps_to_blocks(eqs), False)
    assert rows == [(n, {n: 1, n + 1: sign(n)})] + [(k, pivots[k]) for k in range(n - 1, -1, -1)]
    assert m.solve_ibps(eqs, False) == [(k, {k: 1, n + 1: sign(k)}) for k in range(n, -1, -1)]


def test_back_substitution_chain_ten_thousand_deep():
    n = 10**4
    rows = [(k, {k: 2, k + 1: 2}) for k in range(n, -1, -1)]
    sign = lambda k: 1 if (n - k) % 2 == 0 else P - 1  # noqa: E731
    assert m.gauss_bwd_elim(rows, False) == [(n, {n: 2, n + 1: 2})] + [
        (k, {k: 1, n + 1: sign(k)}) for k in range(n - 1, -1, -1)
    ]


def rref_rows(eqs):
    """The reduced echelon form of a system, as rows (pivot, {index: coefficient}), pivots descending."""
    flint = pytest.importorskip("flint")
    columns = sorted({k for e in eqs for k in e})
    where = {k: j for j, k in enumerate(columns)}
    mat = flint.nmod_mat(len(eqs), len(columns), P)
    for i, e in enumerate(eqs):
        for k, c in e.items():
            mat[i, where[k]] = c % P
    reduced, rank = mat.rref()
    rows = []
    for i in range(rank):
        eq = {columns[j]: int(reduced[i, j]) for j in range(len(columns)) if int(reduced[i, j])}
        rows.append((min(eq), eq))
    return rows[::-1]


def arrowhead(n, masters=5):
    """A dense first row and n rows {0, k}: eliminating index 0 fills every row in completely."""
    rng = random.Random(n)
    first = {k: rng.randint(1, P - 1) for k in range(n + 1 + masters)}
    return [first] + [{0: 1, k: rng.randint(1, P - 1)} for k in range(1, n + 1)]


def half_dense(n_equations, n_unknowns, seed=3):
    rng = random.Random(seed)
    return [
        {k: rng.choice((-5, -4, -3, -2, -1, 1, 2, 3, 4, 5)) for k in rng.sample(range(n_unknowns), n_unknowns // 2)}
        for _ in range(n_equations)
    ]


def monic(rows):
    out = []
    for pivot, eq in rows:
        inv = ref.inverse(eq[pivot])
        out.append((pivot, {k: c * inv % P for k, c in eq.items()}))
    return out


@pytest.mark.parametrize("eqs", [arrowhead(300), half_dense(300, 310)], ids=["arrowhead", "half-dense"])
def test_systems_whose_rows_fill_in(eqs):
    expected = rref_rows(eqs)
    solved = m.solve_ibps(eqs, False)
    assert monic(solved) == expected
    rows = m.gauss_fwd_elim(m.ibps_to_blocks(eqs), False)
    assert [p for p, _ in rows] == [p for p, _ in expected]
    assert rref_rows([e for _, e in rows]) == expected
    assert m.gauss_bwd_elim(rows, False) == solved


# ---------------------------------------------------------------------------------------------
# Arguments that change while they are being read.


@pytest.mark.parametrize(
    "case",
    [
        # The caller's list, and a row's pair, emptied by an index being read.
        "key-clears-list",
        "key-clears-row-list",
        # A dict that gains entries while being read.
        "value-fills-dict",
    ],
)
def test_arguments_changed_during_conversion(case):
    child = run_child(
        f"""
        import ibp_solver_num as m

        class Clears:
            def __init__(self, target):
                self.target = target

            def __index__(self):
                self.target.clear()
                return 1

        class Seven:
            def __index__(self):
                return 7

        case = {case!r}
        if case == "key-clears-list":
            eqs = []
            eqs.append({{Clears(eqs): Seven()}})
            eqs.append({{Seven(): Seven()}})
            out = m.ibps_to_blocks(eqs)
        elif case == "key-clears-row-list":
            rows = []
            rows.append((Clears(rows), {{Seven(): Seven()}}))
            out = m.gauss_bwd_elim(rows, False)
        else:
            d = {{}}

            class Fills:
                def __index__(self):
                    for j in range(100):
                        d[10**6 + j] = Seven()
                    return 3

            d[Seven()] = Fills()
            out = m.ibps_to_blocks([d])
        print(out)
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("[")


def test_key_that_empties_its_dict_while_being_read():
    # Whether reading the freed value crashes depends on what reuses its memory, so the child
    # reports whether the value was still held when its dict let go of it.
    child = run_child(
        """
        import sys
        import weakref
        import ibp_solver_num as m

        class Seven:
            def __index__(self):
                return 7

        class Clears:
            def __init__(self, target):
                self.target = target

            def __index__(self):
                value = weakref.ref(next(iter(self.target.values())))
                self.target.clear()
                print("value held:", value() is not None, flush=True)
                return 1

        d = {}
        d[Clears(d)] = Seven()
        try:
            m.ibps_to_blocks([d])
        except (TypeError, ValueError, IndexError):
            pass
        print("returned")
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "value held: True\nreturned\n"
