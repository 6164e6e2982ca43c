"""The commands' outputs: checked before any work, never one of the inputs,
and printed only as far as --quiet allows."""

import json
import pathlib
import shutil

import pytest

from ibpkit.cli import main
from support import unwritable_folder

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOX_FILE = ROOT / "examples" / "families" / "box1m.yaml"
RECONSTRUCT = ["reconstruct", "bubble", "--r", "1", "--s", "1", "--targets", "I(2,1)",
               "--scheduler", "serial", "--seed", "3"]
SCAN = ["scan", "bubble", "--r", "1", "--s", "1", "--targets", "I(2,1)", "--scheduler", "serial",
        "--points", "3"]


@pytest.fixture
def family_file(tmp_path):
    path = tmp_path / "box1m.yaml"
    shutil.copy(BOX_FILE, path)
    return path


def refused(capsys, argv):
    """The one-line error of a command that stops before any work."""
    with pytest.raises(SystemExit) as stop:
        main(argv)
    printed = capsys.readouterr()
    assert "learned" not in printed.out + printed.err, "the work began before the refusal"
    message = str(stop.value.code)
    assert message.startswith("error: ") and "\n" not in message
    return message


@pytest.mark.parametrize("command, option", [
    ("reconstruct", "--out"),
    ("reconstruct", "--points-file"),
    ("reconstruct", "--learned"),
    ("scan", "--out"),
    ("scan", "--learned"),
])
def test_an_output_onto_the_family_file_is_refused(family_file, capsys, command, option):
    text = family_file.read_text()
    argv = [command, str(family_file), "--r", "1", "--s", "1", "--targets", "I(1,1,1,0)",
            "--scheduler", "serial"] + (["--points", "2"] if command == "scan" else [])
    if option != "--out":
        argv += ["--out", str(family_file.with_name("out.json" if command == "reconstruct"
                                                    else "out.jsonl"))]
    message = refused(capsys, argv + [option, str(family_file)])
    assert "it is the input" in message
    assert family_file.read_text() == text
    assert sorted(p.name for p in family_file.parent.iterdir()) == ["box1m.yaml"]


def test_an_output_onto_a_target_list_is_refused(tmp_path, capsys):
    listed = tmp_path / "targets.txt"
    listed.write_text("I(2,1)\n")
    argv = [a if a != "I(2,1)" else "@%s" % listed for a in RECONSTRUCT]
    assert "it is the input" in refused(capsys, argv + ["--out", str(listed)])
    assert listed.read_text() == "I(2,1)\n"


@pytest.mark.parametrize("argv, option, name", [
    (RECONSTRUCT, "--out", "b.json"),
    (RECONSTRUCT, "--points-file", "b.jsonl"),
    (RECONSTRUCT, "--learned", "b.npz"),
    (SCAN, "--out", "b.jsonl"),
    (SCAN, "--learned", "b.npz"),
])
def test_an_unwritable_output_is_refused_before_any_work(tmp_path, capsys, argv, option, name):
    path = unwritable_folder(tmp_path) / name
    message = refused(capsys, argv + [option, str(path)])
    assert message.startswith("error: cannot write %s: " % path)


def test_quiet_commands_print_nothing_and_write_everything(tmp_path, capsys):
    out = tmp_path / "b.json"
    assert main(RECONSTRUCT + ["--quiet", "--out", str(out)]) == 0
    printed = capsys.readouterr()
    assert printed.out == "" and printed.err == ""
    assert list(json.loads(out.read_text())["reductions"]) == ["I(2,1)"]
    assert main(SCAN + ["--quiet", "--out", str(tmp_path / "b.jsonl")]) == 0
    printed = capsys.readouterr()
    assert printed.out == "" and printed.err == ""
    assert len((tmp_path / "b.jsonl").read_text().splitlines()) == 3


@pytest.mark.parametrize("quiet", [False, True])
def test_reconstruct_without_out_prints_the_formulas(tmp_path, capsys, monkeypatch, quiet):
    monkeypatch.chdir(tmp_path)
    assert main(RECONSTRUCT + (["--quiet"] if quiet else [])) == 0
    printed = capsys.readouterr()
    lines = printed.out.splitlines()
    assert lines[-1].startswith("I(2,1) = (") and lines[-1].endswith(")*I(1,0)")
    assert len(lines) == (1 if quiet else 2)
    assert list(tmp_path.iterdir()) == []
