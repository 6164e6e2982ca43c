"""Exhausted memory: every call raises MemoryError, releases what it took, and the
interpreter goes on.

The tests limit the address space of a child process, so they skip themselves in the
sanitized run (IBP_SANITIZED set): the sanitizer reserves terabytes of address space.
"""

import pytest

from support import check_child, not_sanitized


@pytest.mark.slow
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
        from support import mapped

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
        from support import mapped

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
        from support import mapped
        from systems import banded_with_combinations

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
