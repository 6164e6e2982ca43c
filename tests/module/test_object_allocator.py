"""Large results leave the interpreter's object allocator working."""

import pytest

from support import SANITIZED, check_child

# The million-element extremes run at a tenth of their size under the sanitizer: they check
# memory safety there, which needs the same paths, not the same size.
MILLION = 10**5 if SANITIZED else 10**6


@pytest.mark.slow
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
