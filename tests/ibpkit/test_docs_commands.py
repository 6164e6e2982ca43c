"""The scan commands of the README and the docs work as written, in any
order, in one folder (in their cheap forms: a few points), and the progress
line's rate and time left follow the points, not the start."""

import io
import pathlib
import re
import shlex

import pytest

from ibpkit import progress, runs
from ibpkit.cli import scan as scan_command

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ["README.md", "docs/learning.md", "docs/scaling.md"]


def scan_commands(name):
    """The `python3 -m ibpkit scan ...` commands of a doc's bash blocks, as argument lists."""
    text = (ROOT / name).read_text()
    commands = []
    for block in re.findall(r"```bash\n(.*?)```", text, re.S):
        for command in block.replace("\\\n", " ").splitlines():
            words = shlex.split(command)
            if words[:4] == ["python3", "-m", "ibpkit", "scan"] and "tcp://HEAD:8786" not in words:
                commands.append((name, words[4:]))
    return commands


def cheap(argv):
    """The command with two points on this process."""
    out = list(argv)
    for flag, value in (("--points", "2"), ("--scheduler", "serial")):
        if flag in out:
            out[out.index(flag) + 1] = value
        else:
            out += [flag, value]
    return [a for a in out if a != "--quiet"] + ["--quiet"]


COMMANDS = [c for name in DOCS for c in scan_commands(name)]


def test_the_docs_hold_scan_commands():
    assert {name for name, _ in COMMANDS} == set(DOCS)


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
