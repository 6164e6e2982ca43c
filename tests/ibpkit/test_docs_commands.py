"""The README and docs/*.md run as written: every command of their ```bash blocks and every
```python block runs in a fresh folder, with a fresh cache folder, and exits with 0; where a
page shows a line of a command's output, the command prints it (or writes it to the file
named). The commands that cannot run here (an install, the test suite, a benchmark, a remote
cluster, a half-hour job) or that run here with fewer points sit in one table, INSTEAD, each
with its reason. The >>> blocks of the README and docs/api.md are
tests/module/test_documented_examples.py's.

The scan commands also work one after another in any order, in one folder (in their cheap
forms: a few points), and the progress line's rate and time left follow the points, not the
start."""

from __future__ import annotations

import dataclasses
import functools
import importlib
import io
import os
import pathlib
import pkgutil
import re
import shlex
import shutil
import subprocess
import sys
from typing import Callable

import pytest

import ibpkit
from ibpkit import progress, runs
from ibpkit.cli import scan as scan_command
from support import SANITIZED

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = ["README.md"] + sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "docs").glob("*.md"))
# The pages whose >>> blocks tests/module/test_documented_examples.py runs.
DOCTEST_PAGES = ["README.md", "docs/api.md"]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)


@dataclasses.dataclass(frozen=True)
class Step:
    """One command of a page's bash block (its words, as the shell splits them), or one of
    its python blocks (the code)."""

    page: str
    line: int
    words: tuple = ()
    code: str = ""

    @property
    def text(self):
        return " ".join(self.words) if self.words else self.code

    def __str__(self):
        return "%s:%d: %s" % (self.page, self.line, self.text.splitlines()[0])


def steps(page, text=None):
    """The page's commands and python blocks in order; `A && B` is two commands. The >>>
    blocks are left out. `text` stands for the page's file where given."""
    text = (ROOT / page).read_text() if text is None else text
    found = []
    for block in FENCE.finditer(text):
        language, body = block.groups()
        first = text.count("\n", 0, block.start()) + 2
        if language == "python" and not body.lstrip().startswith(">>>"):
            found.append(Step(page, first, code=body))
        if language != "bash":
            continue
        command, start = "", first
        for k, line in enumerate(body.splitlines()):
            if not command:
                start = first + k
            if line.endswith("\\"):
                command += line[:-1] + " "
                continue
            words, command = shlex.split(command + line, comments=True), ""
            while words:
                cut = words.index("&&") if "&&" in words else len(words)
                found.append(Step(page, start, words=tuple(words[:cut])))
                words = words[cut + 1:]
    return found


def fewer_points(count):
    """The command with --points `count`."""
    def instead(words):
        words = list(words)
        words[words.index("--points") + 1] = str(count)
        return tuple(words)
    return instead


@dataclasses.dataclass(frozen=True)
class Instead:
    """A command whose text holds `match` is not run as written: `instead` gives the command
    that runs in its place, or None when nothing runs; `reason` says why. (Every python
    block runs as written.)"""

    match: str
    reason: str
    instead: Callable | None = None


INSTEAD = [
    Instead("python3 -m pip install", "installs the package: the suite runs with it installed"),
    Instead("python3 -m pytest", "the test suite itself, of which this test is part"),
    Instead("python3 benchmarks/bench.py",
            "a benchmark: minutes of CPU, most of them in the peers' rrefs"),
    Instead("dask scheduler", "starts the scheduler of a cluster of several machines"),
    Instead("form reduce", "runs the FORM program the page gives after it, which "
                           "tests/ibpkit/test_formats.py writes and runs as written"),
    Instead("tcp://HEAD:8786", "needs a Dask scheduler at a remote address"),
    Instead("ibpkit reconstruct families/pentabox.yaml",
            "the pentagon-box job: half an hour on 2 cores"),
    Instead("ibpkit scan dbox --symmetries --points 2000",
            "2,000 points are 10 s of CPU; 20 take the same path", fewer_points(20)),
    Instead("ibpkit scan dbox --symmetries --points 64",
            "64 whole systems are 10 s of CPU; 4 take the same path", fewer_points(4)),
]


def instead_of(step):
    """The INSTEAD entry of a step, or None for a step that runs as written."""
    return next((entry for entry in INSTEAD if step.words and entry.match in step.text), None)


@dataclasses.dataclass(frozen=True)
class Shown:
    """A line that `page` shows of the output of its step that holds `match`: the step prints
    it, or writes it into `file`."""

    page: str
    match: str
    line: str
    file: str | None = None


SHOWN = [
    Shown("README.md", "--out box1m.m", "box1m[1,1,1,0] -> (-2*(d - 3)/(s*(d - 4)))*box1m[1,0,1,0]",
          file="box1m.m"),
    Shown("docs/families.md", "--out box1m.m", "I(1,1,1,0) = (-2*(d - 3)/(s*(d - 4)))*I(1,0,1,0)"),
    Shown("docs/families.md", "reconstruct.reconstruct(runs.make_run(path", "-2*(d - 3)/(s*(d - 4))"),
    Shown("docs/formulas.md", "--out box.json",
          "box.json: 3 target(s) onto 3 master(s) in d, s, t; 18 points, 1 prime, checked at 2 more"),
    Shown("docs/formulas.md", "--workers 2 --out dbox.json",
          "dbox.json: 9 target(s) onto 8 master(s) in d, s, t; 65 points, 1 prime, checked at 2 more"),
    Shown("docs/formulas.md", "--workers 2 --out dbox.json",
          "(-(d - 5)*(3*d - 14)/(t*(d - 6)))*I(1,1,1,1,1,1,1,0,0)"),
    Shown("docs/differential-equations.md", "de bubble0",
          "A_s: eps-factorised: yes; singular: s; block-triangular by sectors: yes"),
    Shown("docs/differential-equations.md", "--masters @examples/bases/box-canonical.txt",
          "A_t: eps-factorised: yes; singular: t, s + t; block-triangular by sectors: yes"),
    Shown("docs/formulas.md", "amp = (d-4)*s*I(1,1,1,1)",
          "amp = (s*(d - 4))*I(1,1,1,1) + (2*t**2*(d - 3)/(s**2*(s + t)))*I(1,0,1,0)"),
]

# What the pages' commands read besides the checkout's examples/ and benchmarks/: a file of
# the user's own (here the system of the README's ibpkit.solve example).
INPUTS = {
    "README.md": {"system.mtx": "%%MatrixMarket matrix coordinate integer general\n"
                                "2 3 4\n1 1 1\n1 2 1\n2 1 1\n2 3 2\n"},
}

# The pages whose steps start a Dask LocalCluster (learning.md's python block).
CLUSTER_PAGES = {"docs/learning.md"}

STEPS = [step for page in PAGES for step in steps(page)]
RUN_PAGES = sorted({step.page for step in STEPS if instead_of(step) is None or instead_of(step).instead})


def workspace(tmp_path, page):
    """A fresh folder laid out as the checkout's root for the page's commands (a copy of
    examples/ and of the benchmark scripts, and the page's own inputs), and the environment
    to run them in: a fresh cache folder, this interpreter first on PATH."""
    work = tmp_path / "work"
    shutil.copytree(ROOT / "examples", work / "examples")
    (work / "benchmarks").mkdir()
    for script in (ROOT / "benchmarks").glob("*.py"):
        shutil.copy(script, work / "benchmarks")
    for name, text in INPUTS.get(page, {}).items():
        (work / name).write_text(text)
    env = dict(os.environ, IBPKIT_CACHE=str(tmp_path / "cache"),
               LAPORTA_CACHE=str(tmp_path / "cache" / "laporta"),
               PATH=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    return work, env


def run_step(step, words, work, env, scripts):
    """Runs the step (its command `words`, or its python block as a script) in `work`."""
    if step.code:
        scripts.mkdir(exist_ok=True)
        script = scripts / ("%s_%d.py" % (pathlib.Path(step.page).stem, step.line))
        script.write_text(step.code)
        argv = [sys.executable, str(script)]
    else:
        argv = [sys.executable if k == 0 and w == "python3" else w for k, w in enumerate(words)]
    done = subprocess.run(argv, cwd=work, env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, "%s\nexit %d\n%s\n%s" % (step, done.returncode, done.stdout[-3000:],
                                                          done.stderr[-3000:])
    return done.stdout + done.stderr


PAGE_PARAMS = [pytest.param(page, id=page, marks=[pytest.mark.slow] + (
    [pytest.mark.cluster] if page in CLUSTER_PAGES else [])) for page in RUN_PAGES]


@pytest.mark.skipif(SANITIZED, reason="the pages' commands make the native calls of the plain "
                                      "suite's tests; under the sanitizer they would add minutes")
@pytest.mark.parametrize("page", PAGE_PARAMS)
def test_the_page_runs_as_written(tmp_path, page):
    work, env = workspace(tmp_path, page)
    shown = [s for s in SHOWN if s.page == page]
    for step in (s for s in STEPS if s.page == page):
        entry = instead_of(step)
        if entry is not None and entry.instead is None:
            continue
        words = step.words if entry is None else entry.instead(step.words)
        output = run_step(step, words, work, env, tmp_path / "scripts")
        if "--out" in words:
            out = work / words[words.index("--out") + 1]
            assert out.is_file(), "%s: wrote no %s" % (step, out.name)
        for s in shown:
            if s.match in step.text:
                where = output if s.file is None else (work / s.file).read_text()
                assert s.line in where, "%s: %r not in\n%s" % (step, s.line, where[-3000:])


def test_the_tables_name_steps_of_the_pages():
    # A stale entry would let a new command slip by unrun, or a shown line go unchecked.
    for entry in INSTEAD:
        assert entry.reason and any(instead_of(step) is entry for step in STEPS), entry
    for s in SHOWN:
        assert s.line in (ROOT / s.page).read_text(), s
        matched = [step for step in STEPS if step.page == s.page and s.match in step.text]
        assert len(matched) == 1 and instead_of(matched[0]) is None, (s, matched)
    assert set(INPUTS) | CLUSTER_PAGES <= set(RUN_PAGES)


PAGE = """Text.

```bash
python3 -m pip install ".[scan]" && python3 -m ibpkit scan box \\
    --targets "I(1,1,1,0) I(2,1,1,1)"   # a comment
dask worker tcp://HEAD:8786
```

```python
>>> 1 + 1
2
```

```
python3 -m ibpkit output --not-a-command
```

```python
print("a block")
```
"""


def test_a_page_is_read_into_commands_and_python_blocks():
    assert [(step.line, step.words, step.code) for step in steps("page.md", PAGE)] == [
        (4, ("python3", "-m", "pip", "install", ".[scan]"), ""),
        (4, ("python3", "-m", "ibpkit", "scan", "box", "--targets", "I(1,1,1,0) I(2,1,1,1)"), ""),
        (6, ("dask", "worker", "tcp://HEAD:8786"), ""),
        (19, (), 'print("a block")\n'),
    ]


def test_the_pages_hold_commands_and_python_blocks():
    counts = {page: sum(1 for step in STEPS if step.page == page) for page in PAGES}
    assert all(counts[page] for page in ("README.md", "docs/families.md", "docs/formulas.md",
                                         "docs/learning.md", "docs/scaling.md")), counts


def test_commands_left_out_give_real_targets():
    # The cluster examples once passed --targets "...", which no run reads.
    for step in STEPS:
        if "--targets" in step.words and instead_of(step) is not None:
            runs.parse_targets(step.words[step.words.index("--targets") + 1])


def test_the_doctest_blocks_are_run_by_the_examples_test():
    examples_test = (ROOT / "tests/module/test_documented_examples.py").read_text()
    for page in PAGES:
        blocks = [body for language, body in FENCE.findall((ROOT / page).read_text())
                  if language == "python" and body.lstrip().startswith(">>>")]
        if blocks:
            assert page in DOCTEST_PAGES and '"%s"' % page in examples_test, page


MODULES = sorted(info.name.split(".", 1)[1] for info in pkgutil.walk_packages(ibpkit.__path__, "ibpkit.")
                 if info.name != "ibpkit.__main__")


@functools.cache
def defined():
    """{name: the modules} of the functions and classes that ibpkit's modules define."""
    names = {}
    for module in MODULES:
        for name, value in vars(importlib.import_module("ibpkit." + module)).items():
            if not name.startswith("_") and getattr(value, "__module__", None) == "ibpkit." + module:
                names.setdefault(name, []).append(module)
    return names


# `word.name` in a page's inline code; file names (compiled_rules.py) are no Python names
REFERENCE = re.compile(r"(?<![\w./-])(?:ibpkit\.)?([a-z_]\w*)\.([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)(?![\w/])")
FILE_SUFFIXES = {"py", "pyi", "hpp", "cpp", "md"}


def references(page):
    """The (word, name) of each `word.name` in the page's inline code."""
    text = FENCE.sub("", (ROOT / page).read_text())
    for span in re.findall(r"`([^`\n]+)`", text):
        for match in REFERENCE.finditer(span):
            if match.group(2) not in FILE_SUFFIXES:
                yield match.groups()


@pytest.mark.parametrize("page", PAGES)
def test_the_python_names_a_page_gives_exist(page):
    # docs/families.md named laporta.get_family, laporta.load_system and scan.make_run long
    # after they moved to families, cache and runs
    wrong = []
    for word, name in references(page):
        if word in MODULES or word == "ibpkit":
            value = importlib.import_module("ibpkit" if word == "ibpkit" else "ibpkit." + word)
            for part in name.split("."):
                value = getattr(value, part, wrong)
            if value is wrong:
                wrong.append("%s.%s" % (word, name))
        elif name.split(".")[0] in defined():
            # a name of ibpkit's under a module that does not exist
            wrong.append("%s.%s (%s is in %s)" % (word, name, name.split(".")[0],
                                                  " and ".join(defined()[name.split(".")[0]])))
    assert not wrong, "%s names %s" % (page, ", ".join(wrong))


# ---------------------------------------------------------------------------------------------
# The scan commands one after another in one folder.

SCAN_PAGES = ["README.md", "docs/learning.md", "docs/scaling.md"]


def scan_commands(page):
    """The `python3 -m ibpkit scan ...` commands of a page's bash blocks, as argument lists."""
    return [(page, list(step.words[4:])) for step in steps(page)
            if step.words[:4] == ("python3", "-m", "ibpkit", "scan") and "tcp://HEAD:8786" not in step.words]


def cheap(argv):
    """The command with two points on this process."""
    out = list(argv)
    for flag, value in (("--points", "2"), ("--scheduler", "serial")):
        if flag in out:
            out[out.index(flag) + 1] = value
        else:
            out += [flag, value]
    return [a for a in out if a != "--quiet"]


COMMANDS = [c for page in SCAN_PAGES for c in scan_commands(page)]


def test_the_docs_hold_scan_commands():
    assert {name for name, _ in COMMANDS} == set(SCAN_PAGES)


@pytest.mark.slow
@pytest.mark.parametrize("order", [COMMANDS, COMMANDS[::-1]], ids=["as-written", "reversed"])
def test_the_documented_scans_work_one_after_another(tmp_path, monkeypatch, capsys, order):
    # Before, the README's scan and the one in docs/learning.md wrote the same default
    # file with other targets, and the second refused it.
    monkeypatch.chdir(tmp_path)
    for name, argv in order:
        assert scan_command.main(cheap(argv)) == 0, (name, argv)
        assert "2 reduced" in capsys.readouterr().out


@pytest.mark.parametrize("targets, tag", [
    ("plain", ""),
    ("corner", "_corner"),
    ("I(1,1,1,0)", "_t"),
])
def test_default_file_names_tell_targets_apart(targets, tag):
    run = runs.make_run("box", 1, 2, False, targets)
    assert scan_command.targets_tag(run).startswith(tag) and (tag or not scan_command.targets_tag(run))
    other = runs.make_run("box", 1, 2, False, "I(1,1,0,1)")
    assert scan_command.targets_tag(run) != scan_command.targets_tag(other)


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_the_first_progress_line_shows_no_time_left_and_the_rate_starts_at_the_first_point(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(progress.time, "monotonic", clock)
    stream = io.StringIO()
    bar = progress.Progress(100, 0, stream, enabled=True, interval=0.0)
    # The first point comes after 20 s of start-up, the next ones every second.
    clock.now += 20
    bar.step()
    clock.now += 1
    bar.step()
    clock.now += 1
    bar.step()
    lines = stream.getvalue().splitlines()
    assert [line.split("]")[1] for line in lines] == [
        " 0.0/min", " 0.0/min", " 60.0/min eta 1m38s", " 60.0/min eta 1m37s"]
