"""Constants and helpers shared by the tests.

Child processes started by the tests can import this module too (see
`importable_in_children`), so it imports nothing beyond the standard library and pytest.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

# The prime of the field.
P = 1000003
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# Set by .ci/sanitize: the module under test is built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the sanitizer runtime is preloaded.
SANITIZED = bool(os.environ.get("IBP_SANITIZED"))
# The sanitizer reserves terabytes of address space and keeps freed memory in quarantine,
# so tests that measure the resident size or limit the address space mean nothing there.
not_sanitized = pytest.mark.skipif(SANITIZED, reason="meaningless under the address sanitizer")

# The signatures pybind11 renders for the five functions, in the order of the module's table.
INT = "typing.SupportsInt | typing.SupportsIndex"
EQ = f"collections.abc.Mapping[{INT}, {INT}]"
SIGNATURES = {
    "ibps_to_blocks": f"(arg0: collections.abc.Sequence[{EQ}]) -> list[tuple[int, list[dict[int, int]]]]",
    "replace_sint": f"(arg0: {INT}, arg1: collections.abc.Sequence[{EQ}]) -> list[dict[int, int]]",
    "gauss_fwd_elim": f"(arg0: collections.abc.Sequence[tuple[{INT}, collections.abc.Sequence[{EQ}]]], "
    "arg1: bool) -> list[tuple[int, dict[int, int]]]",
    "gauss_bwd_elim": f"(arg0: collections.abc.Sequence[tuple[{INT}, {EQ}]], arg1: bool) "
    "-> list[tuple[int, dict[int, int]]]",
    "solve_ibps": f"(arg0: collections.abc.Sequence[{EQ}], arg1: bool) -> list[tuple[int, dict[int, int]]]",
}


def exact(value):
    """The value with its container types, int types and dict key orders made part of equality."""
    if type(value) is dict:
        return ("dict", tuple((exact(k), exact(v)) for k, v in value.items()))
    if type(value) in (list, tuple):
        return (type(value).__name__, tuple(exact(x) for x in value))
    if type(value) in (int, bool):
        return (type(value).__name__, value)
    raise AssertionError(f"unexpected {type(value).__name__} in a result: {value!r}")


# ---------------------------------------------------------------------------------------------
# Child processes.


def mapped():
    """The address space this process has mapped, in bytes: what a limit on it counts."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def importable_in_children(env):
    """`env` with this directory on PYTHONPATH, so that a child process can import the test
    helpers (this module, `systems`, `reference`)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return {**env, "PYTHONPATH": os.pathsep.join(filter(None, [env.get("PYTHONPATH"), here]))}


def run_child(code, timeout=300, **settings):
    """Runs `code` in a fresh interpreter that imports the same module, with the environment
    variables `settings` set; returns the finished process.

    A sanitizer report of the child goes to the child's stderr, where the test sees it.
    """
    env = {**os.environ, **settings}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            env[name] = ":".join(o for o in env[name].split(":") if not o.startswith("log_path="))
    # The shared test helpers are importable in the child.
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout,
        env=importable_in_children(env),
    )


def check_child(code, **settings):
    """Runs `code` as run_child does and checks that it finished normally, printing only "ok"."""
    child = run_child(code, **settings)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "ok\n"


# Exit code of a child run that showed nothing either way (its signal came outside
# the phase it aimed at), so that the run is tried again.
INCONCLUSIVE = 3

# Child code: Ctrl-C from a thread that can run only while the call lets go of the
# interpreter, once the host sets `go`. The handler raises KeyboardInterrupt, as
# Python's own does, while the host's `armed` is true (the call is on), and notes in
# `seen` whether it was. The host defines `go` (a threading.Event), `seen` and `armed`.
CTRL_C_FROM_A_THREAD = """
def send():
    go.wait()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
def on_sigint(signum, frame):
    seen.append(armed)
    if armed:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
sender = threading.Thread(target=send)
sender.start()
"""


# Child code, after CTRL_C_FROM_A_THREAD: `call` with Ctrl-C armed; `stopped`
# says whether it raised KeyboardInterrupt, and a run where the signal came
# too late to be seen during the call exits INCONCLUSIVE.
CALL_UNDER_CTRL_C = ("""
armed = True
go.set()
try:
    result = {call}
except KeyboardInterrupt:
    armed = False
    stopped = True
else:
    armed = False
    stopped = False
sender.join()
for _ in range(5):
    time.sleep(0.01)
if seen != [True]:
    sys.exit(%d)
""" % INCONCLUSIVE)


def ctrl_c_child(script, call, tries=5):
    """The CompletedProcess of the child code `script` (a template with
    {ctrl_c} and {during}) run with `call` under Ctrl-C from a thread, tried
    again while a run is INCONCLUSIVE."""
    code = script.format(ctrl_c=CTRL_C_FROM_A_THREAD, during=CALL_UNDER_CTRL_C.format(call=call))
    return run_until_conclusive(
        lambda k: subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                 timeout=600), tries)


def run_until_conclusive(run, tries):
    """Calls run(k) for k = 0, 1, ... (each a child run, returning its
    CompletedProcess) until one is not INCONCLUSIVE or `tries` have been made;
    returns the last."""
    for k in range(tries):
        child = run(k)
        if child.returncode != INCONCLUSIVE:
            break
    return child


class Recorder:
    """A scan task that notes the seeds it is called for and fails on those in `fail`."""

    def __init__(self, fail=()):
        self.calls, self.fail = [], set(fail)

    def __call__(self, run, seed):
        from ibpkit import reduction

        self.calls.append(seed)
        if seed in self.fail:
            raise ValueError("the point makes an identity coefficient singular")
        return reduction.reduce_point(run, seed)


def die_once(marker_dir, victim, run, seed):
    """A scan's task: the point's record, but the worker process running it kills
    itself the first time the victim point comes up (the file "killed" in
    `marker_dir` marks that it did)."""
    from ibpkit import reduction

    if seed == victim:
        try:
            os.close(os.open(os.path.join(marker_dir, "killed"), os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            pass
        else:
            os.kill(os.getpid(), signal.SIGKILL)
    return reduction.reduce_point(run, seed)


def unwritable_folder(tmp_path):
    """A folder that exists and in which no file can be made, for this user:
    a read-only folder, or for root (whom permissions do not stop) /sys,
    where the kernel refuses new files."""
    if os.geteuid() != 0:
        folder = tmp_path / "read-only"
        folder.mkdir()
        folder.chmod(0o555)
        return folder
    import pathlib
    import tempfile
    try:
        fd, name = tempfile.mkstemp(dir="/sys")
    except OSError:
        return pathlib.Path("/sys")
    os.close(fd)
    os.unlink(name)
    pytest.skip("no folder here refuses new files to root")
