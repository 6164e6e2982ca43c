"""Targets as users give them: integrals, files of one per line, sectors with bounds."""

import pytest

from ibpkit import runs, targets


@pytest.mark.parametrize("text, expected", [
    ("I(1,1,1,0) 2,1,1,1", ((1, 1, 1, 0), (2, 1, 1, 1))),
    # every integral of the sector {1,3}: dots <= 1, numerator power <= 1
    ("sector{1,3}:r=1:s=1", ((1, 0, 1, 0), (1, 0, 1, -1), (1, -1, 1, 0), (1, 0, 2, 0), (1, 0, 2, -1),
                             (1, -1, 2, 0), (2, 0, 1, 0), (2, 0, 1, -1), (2, -1, 1, 0))),
    ("sector{2,4}", ((0, 1, 0, 1),)),
    ("sector{3,1}:s=1", ((1, 0, 1, 0), (1, 0, 1, -1), (1, -1, 1, 0))),
    # an integral that a sector also gives comes once, where it first comes
    ("I(1,0,1,0); sector{1,3}:s=1", ((1, 0, 1, 0), (1, 0, 1, -1), (1, -1, 1, 0))),
])
def test_targets_are_read_and_sectors_expanded(text, expected):
    assert runs.make_run("box", 1, 2, False, text).targets == expected


def test_a_target_file_holds_one_item_per_line(tmp_path):
    path = tmp_path / "targets.txt"
    path.write_text("# the box and a bubble\nI(1,1,1,1)\n\n  sector{2,4}  # t-channel\n2,1,1,1\n")
    run = runs.make_run("box", 1, 2, False, "@%s" % path)
    assert run.targets == ((1, 1, 1, 1), (0, 1, 0, 1), (2, 1, 1, 1))


@pytest.mark.parametrize("content, text, fault", [
    ("I(1,1,1,1)\nI(1,x)\n", "@{path}", "{path}, line 2: 'I(1,x)'"),
    ("# nothing\n\n", "@{path}", "holds no integral"),
    (None, "@{path}", "cannot read the target file"),
    ("", "sector{0,2}", "numbered from 1"),
    ("", "sector{1,5}", "box has 4 propagators"),
    ("", "sector{1,3}:r=2", "I(1,0,3,0) lies outside the corner the seeds reduce (dots <= 1"),
    ("", "sector{1,3}:s=2", "numerator power <= 1): raise --r or --s"),
    ("", "sector{1,3}:q=2", "cannot read target"),
])
def test_bad_targets_are_refused_with_the_reason(tmp_path, content, text, fault):
    path = tmp_path / "targets.txt"
    if content is not None:
        path.write_text(content)
    with pytest.raises(ValueError) as info:
        runs.make_run("box", 1, 2, False, text.replace("{path}", str(path)))
    assert fault.replace("{path}", str(path)) in str(info.value)


def test_sector_integrals_count_as_the_family_command_counts():
    sector = targets.Sector((0, 2, 3), r=2, s=2)
    rows = targets.sector_integrals(9, sector)
    assert len(rows) == len(set(rows)) == targets.sector_size(3, 6, 2, 2) == 10 * 28
    assert all(sum(a - 1 for a in row if a > 0) <= 2 and sum(-a for a in row if a < 0) <= 2
               for row in rows)
