"""Ctrl-C and other signal handlers stop a long call.

Each case runs in a child process (a call that ignores the signal cannot wedge the test
run): a long call is started, a signal arrives during it, and the handler's exception must
come out of the call itself: the result is never assigned. A call that runs to its end
and lets the interpreter raise afterwards fails the check. The child then checks that the
call left nothing behind (threads, the collector's state) and that a second call gives
the right result.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from support import CTRL_C_FROM_A_THREAD, INCONCLUSIVE, importable_in_children, run_until_conclusive

# Builds the arguments of the case in the child; `call(args)` is the long call.
CASES = {
    # The quiet solve of an IBP system: the direct path.
    "direct": (
        "from ibpkit import cache; args = (cache.generate('dbox', 3, 2)[0], False)",
        "m.solve_ibps",
    ),
    # A dense random system: the direct path hands it to the fill path, which reduces it in
    # a dense block.
    "fill": (
        "import random; rng = random.Random(7); n = 1100; "
        "args = ([{k: rng.randrange(1, 1000003) for k in rng.sample(range(n), n // 2)} "
        "for _ in range(n)], False)",
        "m.solve_ibps",
    ),
    # The verbose solve: the sweeps on several threads, then back substitution.
    "sweeps": (
        "from ibpkit import cache; args = (cache.generate('dbox', 3, 2)[0], True)",
        "m.solve_ibps",
    ),
    "gauss_fwd_elim": (
        "from ibpkit import cache; args = (m.ibps_to_blocks(cache.generate('dbox', 3, 2)[0]), False)",
        "m.gauss_fwd_elim",
    ),
    # Rows whose reduced forms each hold some of 40 master integrals, so that back
    # substitution reduces every row several times.
    "gauss_bwd_elim": (
        "import random; rng = random.Random(3); n = 200000; "
        "args = ([(k, {k: 1, k + 1: rng.randrange(1, 1000003), k + 2: rng.randrange(1, 1000003), "
        "n + 2 + rng.randrange(40): rng.randrange(1, 1000003)}) for k in reversed(range(n))], True)",
        "m.gauss_bwd_elim",
    ),
}

CHILD = """
import collections.abc, gc, os, signal, sys, threading, time
import ibp_solver_num as m

def os_threads():
    return len(os.listdir("/proc/self/task"))

class Stop(Exception):
    pass

{setup}
call = {function}
expected_small = [(4, {{4: 1}}), (2, {{2: 1, 3: 2}}), (1, {{1: 1, 3: 1000002}})]
small = [{{1: 1, 2: 1, 3: 1}}, {{1: 1, 2: 2, 3: 3}}, {{2: 1, 3: 2, 4: 1}}]

trigger = sys.argv[1]
INCONCLUSIVE = {inconclusive}
threads_before = os_threads()
gc_before = gc.isenabled()
go = threading.Event()
seen = []

if trigger == "thread":
    # The work on native data runs with the interpreter released: a thread that gets to
    # run during the call sends Ctrl-C to the main thread from there.
    expected = KeyboardInterrupt
{ctrl_c}
else:
    # A timer whose handler raises an exception of its own, half-way through the reading
    # or the writing. Their lengths are taken from a call that stops after reading (its
    # last argument is refused) and from a whole call. The handler notes what shows that
    # the call was still reading (no progress line written yet) or writing (the collector
    # paused) when it ran.
    expected = Stop
    class Refused(Exception):
        pass
    class Refusing(collections.abc.Mapping):
        # An equation whose terms cannot be read: it ends a call as its reading ends.
        def __getitem__(self, key):
            raise KeyError(key)
        def __len__(self):
            return 0
        def __iter__(self):
            return iter(())
        def items(self):
            raise Refused
    def timed(*a):
        start = time.perf_counter()
        try:
            call(*a)
        except Refused:
            pass
        return time.perf_counter() - start
    items, *rest = args
    last = items[-1]
    refusing = Refusing() if isinstance(last, dict) else (last[0], Refusing() if isinstance(last[1], dict) else [Refusing()])
    # The fastest of two calls: the first one also pays for pages the process takes.
    reading = min(timed(items + [refusing], *rest) for _ in range(2))
    # Where in the phase the timer fires, as a fraction of it (argv[2]).
    fraction = float(sys.argv[2])
    if trigger == "read":
        delay = reading * fraction
        probe = lambda: os.fstat(1).st_size == 0
    else:
        delay = reading + (min(timed(*args) for _ in range(2)) - reading) * fraction
        probe = lambda: not gc.isenabled()
    def handler(signum, frame):
        seen.append(probe())
        if armed:
            raise Stop
    signal.signal(signal.SIGALRM, handler)
    sender = None

# A timer that fires after the call has returned finds the handler disarmed (nothing
# between the call's return and the disarming looks for signals).
armed = True
try:
    if trigger == "thread":
        go.set()
    else:
        signal.setitimer(signal.ITIMER_REAL, delay)
    result = call(*args)
except BaseException as e:
    armed = False
    stopped = e
else:
    armed = False
    stopped = None
signal.setitimer(signal.ITIMER_REAL, 0)
if sender is not None:
    # A signal sent after the call is handled here, by the disarmed handler.
    sender.join()
    for _ in range(5):
        time.sleep(0.01)
if seen != [True]:
    # The handler ran outside the phase, or not at all (the machine's pace differs
    # from the timed calls, or the sender was not scheduled while the call let go of
    # the interpreter): this run shows nothing either way.
    sys.exit(INCONCLUSIVE)
assert stopped is not None, "the call was not stopped"
assert type(stopped) is expected, repr(stopped)
assert "result" not in globals(), "the call ran to its end"
assert os_threads() == threads_before, (os_threads(), threads_before)
assert gc.isenabled() == gc_before
assert m.solve_ibps(small, False) == expected_small
assert m.solve_ibps(small, True) == expected_small
"""


# Where a timer fires in the phase it aims at, tried in turn until one run lands inside
# it: on a busy machine the phase may be shorter or longer than the timed calls said.
FRACTIONS = (0.5, 0.3, 0.7, 0.15, 0.85, 0.4, 0.6)


def run_case(setup, function, trigger, stdout=subprocess.PIPE):
    code = CHILD.format(setup=setup, function=function, inconclusive=INCONCLUSIVE,
                        ctrl_c=textwrap.indent(CTRL_C_FROM_A_THREAD, "    "))
    env = importable_in_children(dict(os.environ))

    def run(k):
        if hasattr(stdout, "truncate"):
            stdout.seek(0)
            stdout.truncate()
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code), trigger, str(FRACTIONS[k])],
            stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=600, env=env,
        )

    child = run_until_conclusive(run, len(FRACTIONS))
    assert child.returncode == 0, (
        "the handler never ran inside the " + trigger
        if child.returncode == INCONCLUSIVE else child.stderr[-3000:])


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_the_elimination(case):
    setup, function = CASES[case]
    run_case(setup, function, "thread")


@pytest.mark.parametrize(
    "setup, function, phase",
    [
        # A long list of plain dicts, read on several threads.
        ("from ibpkit import cache; args = (cache.generate('dbox', 4, 2)[0], True)", "m.solve_ibps", "read"),
        # A list of blocks, read equation by equation.
        ("from ibpkit import cache; args = (m.ibps_to_blocks(cache.generate('dbox', 3, 2)[0]), True)",
         "m.gauss_fwd_elim", "read"),
        # Rows that hold no other row's pivot: back substitution leaves them as they are, and
        # most of the call writes them.
        ("n = 1000000; args = ([(k, {k: 1, n + k: 2, n + k + 1: 3}) for k in reversed(range(n))], False)",
         "m.gauss_bwd_elim", "write"),
    ],
    ids=["read-threaded", "read-one-by-one", "write"],
)
def test_a_handler_stops_reading_and_writing(setup, function, phase, tmp_path):
    with open(tmp_path / "out", "w") as out:
        run_case(setup, function, phase, stdout=out)
