"""The cache folder: a family's derivation and a family file's check are made once per
machine and read back by later processes; a damaged, foreign or stale file is made again,
and IBPKIT_CACHE=off keeps nothing."""

import os
from pathlib import Path

import pytest

from support import check_child, run_child

# Child code: the family is read and derived with SymPy's derivation forbidden, so that
# it passes only where the cache folder has what a first process kept.
FORBIDDEN = """
from ibpkit import family_file, families, rules
def refuse(*args):
    raise AssertionError("derived again")
if {forbid}:
    rules._derive_uncached = rules._zero_sectors_uncached = family_file._check_layout = refuse
family = families.get_family({family!r})
assert family.rules().permutations == {perms!r}, family.rules().permutations
assert rules.zero_sectors(family).sum() == {zeros}
print("ok")
"""


EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "families"


@pytest.fixture
def box_file(tmp_path):
    path = tmp_path / "box1m.yaml"
    path.write_text((EXAMPLES / "box1m.yaml").read_text())
    return path


def expected(family):
    from ibpkit import families, rules

    f = families.get_family(str(family))
    return f.rules().permutations, int(rules.zero_sectors(f).sum())


@pytest.mark.parametrize("family", ["dbox", "file"])
def test_a_later_process_derives_nothing(tmp_path, box_file, family):
    name = "dbox" if family == "dbox" else str(box_file)
    perms, zeros = expected(name)
    cache = str(tmp_path / "cache")
    code = FORBIDDEN.format(family=name, perms=perms, zeros=zeros, forbid="{forbid}")
    check_child(code.format(forbid=False), IBPKIT_CACHE=cache)
    kinds = {name.rsplit("-", 1)[0] for name in os.listdir(os.path.join(cache, "derived"))}
    assert kinds == {"family-file", "rules", "symbolic", "zero-sectors"}
    check_child(code.format(forbid=True), IBPKIT_CACHE=cache)


def test_damaged_and_stale_files_are_made_again(tmp_path):
    perms, zeros = expected("box")
    cache = tmp_path / "cache"
    code = FORBIDDEN.format(family="box", perms=perms, zeros=zeros, forbid="{forbid}")
    check_child(code.format(forbid=False), IBPKIT_CACHE=str(cache))
    files = {f.name.rsplit("-", 1)[0]: f for f in (cache / "derived").iterdir()}
    kept = {kind: f.read_bytes() for kind, f in files.items()}
    files["family-file"].write_bytes(kept["family-file"][:40])    # cut short
    files["rules"].write_bytes(kept["zero-sectors"])              # a whole file of another kind
    files["zero-sectors"].write_bytes(b"not a pickle")
    check_child(code.format(forbid=False), IBPKIT_CACHE=str(cache))
    check_child(code.format(forbid=True), IBPKIT_CACHE=str(cache))


def test_a_file_others_may_write_is_not_read(tmp_path):
    perms, zeros = expected("box")
    cache = tmp_path / "cache"
    code = FORBIDDEN.format(family="box", perms=perms, zeros=zeros, forbid="{forbid}")
    check_child(code.format(forbid=False), IBPKIT_CACHE=str(cache))
    for f in (cache / "derived").iterdir():
        f.chmod(0o664)
    child = run_child(code.format(forbid=True), IBPKIT_CACHE=str(cache))
    assert "derived again" in child.stderr
    check_child(code.format(forbid=False), IBPKIT_CACHE=str(cache))    # kept anew, privately
    check_child(code.format(forbid=True), IBPKIT_CACHE=str(cache))


def test_off_keeps_nothing(tmp_path):
    perms, zeros = expected("box")
    code = FORBIDDEN.format(family="box", perms=perms, zeros=zeros, forbid=False)
    check_child(code, IBPKIT_CACHE="off", XDG_CACHE_HOME=str(tmp_path), HOME=str(tmp_path))
    assert not any(tmp_path.rglob("*.pickle"))


def test_an_unwritable_folder_only_costs_time(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o500)
    perms, zeros = expected("box")
    try:
        check_child(FORBIDDEN.format(family="box", perms=perms, zeros=zeros, forbid=False),
                    IBPKIT_CACHE=str(folder / "cache"))
    finally:
        folder.chmod(0o700)
