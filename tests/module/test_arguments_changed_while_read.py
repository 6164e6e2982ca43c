"""Arguments that the caller's own objects change while the module reads them: the call
finishes or raises, and never crashes the interpreter (each case runs in a child process)."""

import pytest

from support import run_child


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
