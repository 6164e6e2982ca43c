"""A thread setting that is not taken as given is said, once per process, with the count used."""

import os
import subprocess
import sys

import pytest

from support import importable_in_children

CHILD = """
import warnings
import ibp_solver_num as m
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    for _ in range(3):
        m.gauss_fwd_elim(m.ibps_to_blocks([{1: 1, 2: 1}, {1: 1, 3: 1}]), False)
        m.solve_ibps([{1: 1}], False)
for w in seen:
    print(w.category.__name__, w.message)
"""

PROCESSORS = len(os.sched_getaffinity(0))
DEFAULT = min(PROCESSORS, 8)


def plural(n):
    return f"{n} thread" + ("" if n == 1 else "s")


def warnings_in_child(setting):
    env = dict(os.environ)
    env.pop("IBP_SOLVER_NUM_THREADS", None)
    env.pop("PYTHONWARNINGS", None)
    if setting is not None:
        env["IBP_SOLVER_NUM_THREADS"] = setting
    out = subprocess.run([sys.executable, "-c", CHILD], env=importable_in_children(env),
                         capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


# (setting, the warning; None for none)
SETTINGS = [
    (None, None),
    ("1", None),
    (str(PROCESSORS), None),
    ("abc", f"IBP_SOLVER_NUM_THREADS='abc' is not a positive integer; using {plural(DEFAULT)}"),
    ("0", f"IBP_SOLVER_NUM_THREADS='0' is not a positive integer; using {plural(DEFAULT)}"),
    ("-1", f"IBP_SOLVER_NUM_THREADS='-1' is not a positive integer; using {plural(DEFAULT)}"),
    ("1e3", f"IBP_SOLVER_NUM_THREADS='1e3' is not a positive integer; using {plural(DEFAULT)}"),
    ("", f"IBP_SOLVER_NUM_THREADS='' is not a positive integer; using {plural(DEFAULT)}"),
    ("99999", f"IBP_SOLVER_NUM_THREADS='99999' is more than the {PROCESSORS} processors this process may run on; "
              f"using {plural(min(PROCESSORS, 64))}"),
    (str(PROCESSORS + 1), f"IBP_SOLVER_NUM_THREADS='{PROCESSORS + 1}' is more than the {PROCESSORS} processors "
                          f"this process may run on; using {plural(min(PROCESSORS, 64))}"),
]


@pytest.mark.parametrize("setting, warning", SETTINGS)
def test_a_setting_not_taken_is_said_once(setting, warning):
    assert warnings_in_child(setting) == ([] if warning is None else [f"RuntimeWarning {warning}"])


def test_the_warning_can_be_made_an_error():
    code = (
        "import ibp_solver_num as m\n"
        "try:\n    m.solve_ibps([{1: 1}], False)\nexcept RuntimeWarning as e:\n    print('raised', e)\n"
        "print(m.solve_ibps([{1: 1}], False))\n"
    )
    env = {**os.environ, "IBP_SOLVER_NUM_THREADS": "many"}
    out = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code],
                         env=importable_in_children(env), capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        f"raised IBP_SOLVER_NUM_THREADS='many' is not a positive integer; using {plural(DEFAULT)}",
        "[(1, {1: 1})]",
    ]
