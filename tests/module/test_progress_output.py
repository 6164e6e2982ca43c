"""A verbose call whose progress lines cannot be written (a full disk, a closed pipe) does
not silence the verbose calls after it."""

import os
import subprocess
import sys
import textwrap

import pytest

from support import importable_in_children

SYSTEM = "[{1: 1, 2: 1, 3: 1}, {1: 1, 2: 2, 3: 3}, {2: 1, 3: 2, 4: 1}, {4: 5, 6: 1}, {5: 1, 6: 2}]"

CALLS = {
    "solve_ibps": f"m.solve_ibps({SYSTEM}, True)",
    "gauss_fwd_elim": f"m.gauss_fwd_elim(m.ibps_to_blocks({SYSTEM}), True)",
    "gauss_bwd_elim": f"m.gauss_bwd_elim(m.gauss_fwd_elim(m.ibps_to_blocks({SYSTEM}), False), True)",
}

# Makes file descriptor 1 a sink whose writes fail; returns the descriptor to restore.
SINKS = {
    "full-disk": "fd = os.open('/dev/full', os.O_WRONLY)",
    # Python ignores SIGPIPE: a write to a pipe without a reader fails with EPIPE.
    "closed-pipe": "r, fd = os.pipe(); os.close(r)",
}


def run(code):
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
        env=importable_in_children(dict(os.environ)),
    )
    assert child.returncode == 0, child.stderr
    return child.stdout


@pytest.mark.parametrize("sink", sorted(SINKS))
@pytest.mark.parametrize("failing", sorted(CALLS))
@pytest.mark.parametrize("later", sorted(CALLS))
def test_a_failed_write_silences_only_its_own_call(sink, failing, later):
    expected = run(f"import ibp_solver_num as m\n{CALLS[later]}\n")
    assert expected.count("\n") >= 2
    out = run(f"""
import os
import ibp_solver_num as m
saved = os.dup(1)
{SINKS[sink]}
os.dup2(fd, 1)
{CALLS[failing]}
os.dup2(saved, 1)
{CALLS[later]}
""")
    # The failing call printed nothing, the check after it everything.
    assert out == expected
