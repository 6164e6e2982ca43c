"""A job whose system cannot fit is refused before it is generated, with the
estimate and the machine's available memory; --force goes ahead anyway."""

import resource
import subprocess
import sys

import pytest

from ibpkit import cli, estimate, families, systems
from support import not_sanitized


@pytest.mark.parametrize("family, r, s, symmetries", [
    ("tadpole", 3, 0, False),
    ("bubble", 4, 3, True),
    ("box", 3, 2, False),
    ("box", 2, 3, True),
    ("dbox", 0, 1, False),
    ("dbox", 1, 1, True),
])
def test_the_estimate_counts_the_seeds_and_bounds_the_equations(family, r, s, symmetries):
    fam = families.get_family(family)
    guess = estimate.estimate_system(fam, r, s, symmetries)
    system = systems.build_system(fam, r, s, 1, symmetries)
    assert guess.seeds == len(systems.seeds(fam, r, s))
    # Without symmetries every seed gives one equation per identity; their
    # relations are counted once per seed and symmetry, an upper bound.
    if symmetries:
        assert system.n_equations <= guess.equations
    else:
        assert system.n_equations == guess.equations
    assert system.nnz <= guess.terms
    # The integrals: the seeds one step further out, close to the true count.
    assert 0.8 * system.n_integrals <= guess.integrals <= 1.5 * system.n_integrals + 10


COMMANDS = [
    pytest.param(["reduce", "dbox", "--r", "100", "--s", "2"], id="reduce-dbox-r100-s2"),
    pytest.param(["reduce", "dbox", "--r", "100", "--s", "100"], id="reduce-dbox-r100-s100"),
    pytest.param(["reduce", "dbox", "--r", "9", "--s", "2"], id="reduce-dbox-r9-s2"),
    pytest.param(["scan", "dbox", "--r", "100", "--s", "2", "--points", "3", "--scheduler", "serial",
                  "--targets", "I(1,1,1,1,1,1,1,0,0)"], id="scan"),
    pytest.param(["reconstruct", "dbox", "--r", "100", "--s", "100", "--scheduler", "serial",
                  "--targets", "I(1,1,1,1,1,1,1,0,0)", "--out", "x.json"], id="reconstruct"),
]


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (5 * 2**30, 5 * 2**30))


@not_sanitized
@pytest.mark.parametrize("argv", COMMANDS)
def test_a_job_that_cannot_fit_is_refused_up_front(tmp_path, argv):
    # Under a 5 GB limit on the address space, as a user's machine or job might have.
    run = subprocess.run([sys.executable, "-m", "ibpkit", *argv], capture_output=True, text=True,
                         cwd=tmp_path, preexec_fn=limit_memory, timeout=600)
    assert run.returncode == 1
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: the system of dbox"), run.stderr
    for text in ("equations", "integrals", "needing about", "available", "--force"):
        assert text in lines[0]
    assert list(tmp_path.iterdir()) == []


def test_force_goes_ahead_where_the_estimate_does_not_fit(monkeypatch, capsys):
    monkeypatch.setattr(estimate, "available_memory", lambda: 1000)
    with pytest.raises(SystemExit) as refused:
        cli.main(["reduce", "box", "--r", "1", "--s", "1"])
    assert str(refused.value).startswith("error: the system of box with r=1, s=1 has about ")
    assert "this machine has 0 kB available" not in str(refused.value)
    assert cli.main(["reduce", "box", "--r", "1", "--s", "1", "--force"]) == 0
    assert "master integrals" in capsys.readouterr().out


@pytest.mark.parametrize("n, text", [(1000, "1 kB"), (5 * 2**20, "5.0 MB"), (int(6.47 * 2**30), "6.5 GB"),
                                     (3 * 2**40, "3.0 TB")])
def test_memory_is_said_in_readable_units(n, text):
    assert estimate.format_bytes(n) == text
