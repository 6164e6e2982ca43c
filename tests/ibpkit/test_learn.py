"""Learning once and solving only what the targets need: the selected generator,
the rows' origins, pruned points against full ones, unlucky points, learned files."""

import json
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import ibpkit
from ibpkit.runs import make_run
from ibpkit import families
from ibpkit import points
from ibpkit import records
from ibpkit import reduction
from ibpkit import rules
from ibpkit import runs
from ibpkit import scan
from ibpkit import systems
from ibpkit import learn

P63 = 2**63 - 25
# families whose symmetries are found, not written
FOUND = Path(__file__).resolve().parents[2] / "examples" / "families"
DBOX_TOP = "I(1,1,1,1,1,1,1,0,0)"
DBOX_TARGETS = ";".join([DBOX_TOP, "I(2,1,1,1,1,1,1,0,0)", "I(1,1,1,1,1,1,2,0,0)",
                         "I(1,1,1,1,1,1,1,-1,0)", "I(1,1,1,1,1,1,1,0,-1)"])


def rows_as_sets(system):
    return [{(tuple(system.integrals[i]), int(v)) for i, v in zip(system.idx[a:b], system.val[a:b])}
            for a, b in zip(system.ptr[:-1], system.ptr[1:])]


@pytest.mark.parametrize("family, r, s, symmetries, prime", [
    ("box", 1, 2, True, 1000003),
    ("bubble", 2, 2, True, P63),
    ("dbox", 0, 2, True, 1000003),
    ("dbox", 1, 1, False, P63),
    (str(FOUND / "box1m.yaml"), 1, 2, True, 1000003),
    (str(FOUND / "sunrise1m.yaml"), 1, 3, True, P63),
])
def test_selecting_every_equation_gives_the_whole_system(family, r, s, symmetries, prime):
    fam = families.get_family(family)
    full = systems.build_system(fam, r, s, 5, symmetries, prime=prime)
    chosen = systems.build_selected(fam, full.seeds[full.eq_seed], full.eq_kind, 5, prime)
    assert np.array_equal(chosen.integrals, full.integrals)
    assert np.array_equal(chosen.ptr, full.ptr)
    assert chosen.val.dtype == full.val.dtype
    assert rows_as_sets(chosen) == rows_as_sets(full)


def test_selected_equations_are_those_of_the_whole_system():
    fam = families.get_family("dbox")
    full = systems.build_system(fam, 1, 2, 3, True)
    rng = np.random.default_rng(7)
    pick = np.sort(rng.choice(full.n_equations, 500, replace=False))
    # symmetry relations among them
    assert (full.eq_kind[pick] < 0).any() and (full.eq_kind[pick] >= 0).any()
    chosen = systems.build_selected(fam, full.seeds[full.eq_seed[pick]], full.eq_kind[pick], 3)
    whole = rows_as_sets(full)
    assert rows_as_sets(chosen) == [whole[e] for e in pick]
    # only the integrals they hold are numbered, in the whole system's order
    order = {tuple(a): i for i, a in enumerate(full.integrals.tolist())}
    ranks = [order[tuple(a)] for a in chosen.integrals.tolist()]
    assert ranks == sorted(ranks) and len(ranks) == len(np.unique(chosen.idx))


@pytest.mark.parametrize("seeds, kinds, message", [
    (np.zeros((2, 4)), [0], "one kind per seed"),
    (np.zeros((1, 3)), [0], r"\(E, 4\) array"),
    (np.ones((1, 4)), [99], "kinds must lie between"),
    (np.ones((1, 4)), [-5], "kinds must lie between"),
])
def test_selected_generator_refuses_bad_choices(seeds, kinds, message):
    with pytest.raises(ValueError, match=message):
        systems.build_selected(families.get_family("box"), seeds, kinds)


def random_system(rng, rows, cols, density):
    dense = (rng.random((rows, cols)) < density) * rng.integers(1, 1000003, (rows, cols))
    indptr = np.concatenate([[0], np.cumsum((dense != 0).sum(axis=1))])
    indices = np.nonzero(dense)[1]
    return indptr, indices, dense[dense != 0], cols


@pytest.mark.parametrize("seed", range(6))
def test_needed_equations_alone_give_the_same_rows(seed):
    rng = np.random.default_rng(seed)
    indptr, indices, data, ncols = random_system(rng, 60, 50, 0.06)
    full = ibpkit.solve((indptr, indices, data), origins=True)
    assert len(full.origins) == len(full.pivots) and len(set(full.origins.tolist())) == len(full.pivots)
    targets = rng.choice(ncols, 5, replace=False)
    kept = learn.needed_equations(full, indptr, indices, targets)
    pieces = [np.arange(indptr[e], indptr[e + 1]) for e in kept]
    at = np.concatenate(pieces) if pieces else np.zeros(0, dtype=np.int64)
    sub_ptr = np.concatenate([[0], np.cumsum([len(x) for x in pieces])])
    sub = ibpkit.solve((sub_ptr, indices[at], data[at]))
    sub_rows = {int(p): sub.rows[[k]].toarray()[0] for k, p in enumerate(sub.pivots)}
    for t in targets:
        k = np.searchsorted(full.pivots, t)
        if k < len(full.pivots) and full.pivots[k] == t:
            row = full.rows[[k]].toarray()[0]
            got = sub_rows[int(t)]
            assert np.array_equal(got, row[:len(got)]) and not row[len(got):].any()


def test_needed_equations_refuses_a_reduction_without_origins():
    indptr, indices, data, _ = random_system(np.random.default_rng(0), 20, 15, 0.2)
    plain = ibpkit.solve((indptr, indices, data))
    with pytest.raises(ValueError, match=r"origins=True"):
        learn.needed_equations(plain, indptr, indices, [0])


def dbox_run(prime=1000003, targets=DBOX_TARGETS, r=1, s=2, symmetries=True):
    return runs.make_run("dbox", r, s, symmetries, targets, prime)


@pytest.fixture(scope="module")
def dbox_learned():
    run = dbox_run()
    return run, reduction.learn_run(run, points.make_point(families.get_family("dbox"), 1))


@pytest.mark.parametrize("family, r, s, symmetries, targets, prime", [
    # lower sectors, a master among the targets, a dotted sub-sector
    ("box", 1, 2, True, "I(1,1,1,0) I(2,1,1,1) I(1,1,1,1) I(2,0,1,0)", 1000003),
    ("box", 2, 2, False, "I(2,1,1,1) I(1,1,1,1,) I(1,2,1,1)".replace(",)", ")"), P63),
    # a zero sector's integral among the targets
    ("bubble0", 2, 2, True, "I(1,2) I(1,1) I(0,1)", 1000003),
    ("tadpole", 3, 1, False, "corner", P63),
    ("bubble", 1, 2, True, "plain", 1000003),
    ("dbox", 0, 2, False, "plain", P63),
    (str(FOUND / "sunrise1m.yaml"), 0, 3, True, "corner", P63),
    (str(FOUND / "box1m.yaml"), 1, 2, True, "I(2,1,1,1) sector{1,4}:r=1:s=1", 1000003),
])
def test_pruned_points_equal_full_points(family, r, s, symmetries, targets, prime):
    run = runs.make_run(family, r, s, symmetries, targets, prime)
    learned = reduction.learn_run(run, points.make_point(families.get_family(family), 1, prime))
    assert len(learned.kinds) <= learned.full[0]
    for seed in (2, 3, 4):
        assert reduction.reduce_point(run, seed, learned) == reduction.reduce_point(run, seed)


@pytest.mark.slow
def test_pruned_double_box_equals_full_at_both_primes(dbox_learned):
    run, learned = dbox_learned
    assert len(learned.kinds) < learned.full[0] / 2 and len(learned.masters) == 8
    for prime in (1000003, P63):
        at = runs.make_run(run.family, run.r, run.s, run.symmetries, run.targets, prime)
        for seed in (11, 12):
            assert reduction.reduce_point(at, seed, learned) == reduction.reduce_point(at, seed)


def test_unlucky_points_fall_back_and_still_equal_the_full_solve():
    # modulo 101 a random point often makes a kept equation's coefficient vanish
    run = runs.make_run("box", 1, 2, True, "I(1,1,1,0) I(2,1,1,1) I(2,0,1,0)", 101)
    learned = reduction.learn_run(run, points.make_point(families.get_family("box"), 1, 101))
    fallbacks = 0
    for seed in range(100, 160):
        record = reduction.reduce_point(run, seed, learned)
        fallbacks += record.pop("fallback", None) is not None
        assert record == reduction.reduce_point(run, seed)
    assert fallbacks > 0


def test_a_scan_reports_unlucky_points_and_writes_clean_records(tmp_path):
    run = runs.make_run("box", 1, 2, True, "I(1,1,1,0) I(2,1,1,1)", 101)
    learned = reduction.learn_run(run, points.make_point(families.get_family("box"), 1, 101))
    messages = tmp_path / "messages.txt"
    with open(messages, "w") as stream:
        result = scan.run_scan(run, range(100, 160), tmp_path / "p.jsonl", progress=False,
                               stream=stream, learned=learned)
    full = scan.run_scan(run, range(100, 160), tmp_path / "f.jsonl", progress=False)
    assert result.fallbacks and not result.failed and not full.fallbacks
    assert all("solved in full" in why for why in result.fallbacks.values())
    assert messages.read_text().count("solved in full") == len(result.fallbacks)
    assert records.read_results(tmp_path / "p.jsonl", run) == records.read_results(tmp_path / "f.jsonl", run)


def test_learned_file_round_trip_and_refusals(tmp_path, dbox_learned):
    run, learned = dbox_learned
    path = tmp_path / "dbox.learned.npz"
    learned.save(path)
    again = learn.Learned.load(path)
    again.check(run)
    assert again.settings == learned.settings and again.targets == learned.targets
    for name in ("seeds", "kinds", "pivots", "masters"):
        assert np.array_equal(getattr(again, name), getattr(learned, name))
    assert reduction.reduce_point(run, 9, again) == reduction.reduce_point(run, 9)
    # any prime: the prime is not part of what is learned
    again.check(dbox_run(prime=P63))
    for other, what in [(dbox_run(targets=DBOX_TOP), "targets"), (dbox_run(symmetries=False), "symmetries"),
                        (dbox_run(s=3), "s")]:
        with pytest.raises(ValueError, match="learned for %s" % what):
            again.check(other)
    (tmp_path / "junk.npz").write_bytes(b"not a file")
    with pytest.raises(ValueError, match="not a learned file"):
        learn.Learned.load(tmp_path / "junk.npz")


def test_learned_travels_without_its_caches(dbox_learned):
    run, learned = dbox_learned
    reduction.reduce_point(run, 5, learned)          # builds the layout it caches
    copy = pickle.loads(pickle.dumps(learned))
    assert not [k for k in copy.__dict__ if k.startswith("_")]
    assert reduction.reduce_point(run, 5, copy) == reduction.reduce_point(run, 5, learned)


def test_a_worker_takes_the_family_rules_from_the_learned_object(dbox_learned):
    # a fresh process that unpickles the learned object derives nothing with SymPy
    run, learned = dbox_learned
    code = textwrap.dedent("""
        import pickle, sys
        import sympy
        from ibpkit import reduction, rules, runs
        learned = pickle.load(sys.stdin.buffer)
        calls = []
        rules._derive_uncached = lambda family: calls.append(family) or 1 / 0
        rules._zero_sectors_uncached = lambda family: calls.append(family) or 1 / 0
        run = runs.make_run("dbox", 1, 2, True, %r)
        print(reduction.reduce_point(run, 5, learned)["reductions"] == %r, calls == [])
    """) % (run.targets, reduction.reduce_point(run, 5)["reductions"])
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(learned),
                         capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().split() == ["True", "True"]


def scan_cli(tmp_path, *args):
    return subprocess.run([sys.executable, "-m", "ibpkit", "scan", "box", "--r", "1", "--s", "2",
                           "--symmetries", "--targets", "I(1,1,1,0) I(2,1,1,1)", "--scheduler", "serial",
                           *args], cwd=tmp_path, capture_output=True, text=True, timeout=300)


def test_cli_learns_writes_reuses_and_matches_full(tmp_path):
    first = scan_cli(tmp_path, "--points", "4", "--out", "a.jsonl", "--learned", "box.npz")
    assert first.returncode == 0, first.stderr
    assert "learned at the point drawn from seed 1" in first.stdout and "written to box.npz" in first.stdout
    second = scan_cli(tmp_path, "--points", "8", "--out", "a.jsonl", "--learned", "box.npz")
    assert second.returncode == 0, second.stderr
    assert "learned equations read from box.npz" in second.stdout
    full = scan_cli(tmp_path, "--points", "8", "--out", "b.jsonl", "--full")
    assert full.returncode == 0 and "learned" not in full.stdout
    lines = [sorted((tmp_path / name).read_text().splitlines(), key=lambda x: json.loads(x)["seed"])
             for name in ("a.jsonl", "b.jsonl")]
    assert lines[0] == lines[1] and len(lines[0]) == 8


def test_cli_refuses_a_learned_file_of_another_run(tmp_path):
    assert scan_cli(tmp_path, "--points", "1", "--out", "a.jsonl", "--learned", "box.npz").returncode == 0
    other = subprocess.run([sys.executable, "-m", "ibpkit", "scan", "box", "--r", "1", "--s", "2",
                            "--targets", "I(1,1,1,0)", "--scheduler", "serial", "--quiet", "--points", "1",
                            "--out", "c.jsonl", "--learned", "box.npz"],
                           cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert other.returncode == 1
    assert other.stderr.startswith("error: learned for symmetries") and "Traceback" not in other.stderr
    assert not (tmp_path / "c.jsonl").exists()


def test_reconstruction_gives_the_same_formulas_with_and_without_learning(tmp_path):
    from ibpkit import reconstruct

    targets = "I(1,1,1,0);I(2,1,1,1)"
    pruned = reconstruct.reconstruct(make_run("box", 1, 2, True, targets), progress=False, seed=3)
    full = reconstruct.reconstruct(make_run("box", 1, 2, True, targets), progress=False, seed=3, full=True)
    assert pruned.reductions == full.reductions and pruned.masters == full.masters
    learned = reduction.learn_run(runs.make_run("box", 1, 2, True, targets), points.make_point(
        families.get_family("box"), 8))
    again = reconstruct.reconstruct(make_run("box", 1, 2, True, targets), progress=False, seed=3, learned=learned)
    assert again.reductions == pruned.reductions
    with pytest.raises(ValueError, match="learned for targets"):
        reconstruct.reconstruct(make_run("box", 1, 2, True, "I(1,1,1,0)"), progress=False, learned=learned)


def test_reconstruct_cli_writes_and_reuses_a_learned_file(tmp_path):
    def run(out):
        return subprocess.run([sys.executable, "-m", "ibpkit", "reconstruct", "box", "--targets", "I(1,1,1,0)",
                               "--scheduler", "serial", "--seed", "2", "--learned", "box.npz",
                               "--out", out], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    first, second = run("a.json"), run("b.json")
    assert first.returncode == 0 and second.returncode == 0, first.stderr + second.stderr
    assert "written to box.npz" in first.stderr and "read from box.npz" in second.stderr
    assert "I(1,1,1,0) = (-2*(d - 3)/(s*(d - 4)))*I(1,0,1,0)" in first.stdout
    a, b = (json.loads((tmp_path / name).read_text()) for name in ("a.json", "b.json"))
    assert a["reductions"] == b["reductions"]


@pytest.mark.parametrize("prime", [1000003, 2**31 - 1, 2**31 + 11, 2**61 - 1, P63])
def test_seed_products_equal_python_integers(prime):
    # the generator's coefficients: forms[:, 0] + seeds . forms[:, 1:], with residues
    # up to prime - 1 and exponents of either sign, against exact Python integers
    rng = np.random.default_rng(prime % 1000)
    forms = [[int(x) for x in row] for row in rng.integers(0, prime, (7, 10), dtype=np.uint64)]
    forms[0] = [prime - 1] * 10
    seeds = rng.integers(-12, 13, (40, 9))
    seeds[0] = 12
    seeds[1] = -12
    wide = prime >= 2**31
    got = systems._seed_products(seeds, np.array(forms, dtype=object if wide else np.int64), prime)
    expected = [[(row[0] + sum(int(a) * c for a, c in zip(seed, row[1:]))) % prime for row in forms]
                for seed in seeds.tolist()]
    assert got.dtype == (np.uint64 if wide else np.int64)
    assert got.tolist() == expected


BOX_TARGETS = "I(1,1,1,0) I(2,1,1,1)"


@pytest.fixture(scope="module")
def box_learned_file(tmp_path_factory):
    run = runs.make_run("box", 1, 2, True, BOX_TARGETS)
    path = tmp_path_factory.mktemp("learned") / "box.npz"
    reduction.learn_run(run, points.make_point(families.get_family("box"), 1)).save(path)
    return path


def npz_without_the_arrays(path, whole):
    with open(path, "wb") as f:
        np.savez(f, other=np.arange(3))


# (what the file holds, made from the bytes of a whole learned file; the message)
NOT_LEARNED = [
    pytest.param(lambda path, whole: path.write_text("a text file\n"), "not an .npz archive", id="text"),
    pytest.param(lambda path, whole: path.write_bytes(b""), "not an .npz archive", id="empty"),
    pytest.param(lambda path, whole: path.write_bytes(pickle.dumps({"a": 1})), "not an .npz archive",
                 id="pickle"),
    pytest.param(lambda path, whole: path.write_bytes(whole[:len(whole) // 2]), "a damaged learned file",
                 id="truncated-half"),
    pytest.param(lambda path, whole: path.write_bytes(whole[:40]), "a damaged learned file",
                 id="truncated-header"),
    pytest.param(lambda path, whole: path.write_bytes(whole[:-30]), "a damaged learned file",
                 id="truncated-end"),
    pytest.param(npz_without_the_arrays, "a damaged learned file", id="other-npz"),
    pytest.param(lambda path, whole: path.mkdir(), "cannot read the learned file", id="folder"),
]


@pytest.mark.parametrize("make, message", NOT_LEARNED)
def test_a_file_that_is_no_learned_file_is_refused_in_one_line(tmp_path, box_learned_file, make, message):
    path = tmp_path / "bad.npz"
    make(path, box_learned_file.read_bytes())
    with pytest.raises(ValueError) as info:
        learn.Learned.load(path)
    text = str(info.value)
    assert text.startswith(str(path)) and message in text and "\n" not in text
    assert "pickle" not in text


@pytest.mark.parametrize("make, message", [NOT_LEARNED[0], NOT_LEARNED[3]])
def test_cli_gives_one_error_line_for_a_damaged_learned_file(tmp_path, box_learned_file, make, message):
    make(tmp_path / "bad.npz", box_learned_file.read_bytes())
    run = scan_cli(tmp_path, "--points", "1", "--out", "a.jsonl", "--learned", "bad.npz")
    assert run.returncode == 1
    assert run.stderr.startswith("error: bad.npz: ") and run.stderr.count("\n") == 1, run.stderr
    assert message in run.stderr
    assert not (tmp_path / "a.jsonl").exists()


@pytest.mark.parametrize("order", ["I(2,1,1,1) I(1,1,1,0)", "I(2,1,1,1);I(1,1,1,0)"])
def test_a_learned_file_serves_its_targets_in_any_order(box_learned_file, order):
    run = runs.make_run("box", 1, 2, True, order)
    learned = learn.Learned.load(box_learned_file)
    learned.check(run)
    for seed in (3, 4):
        # The same record, keys in the same order, as without learning.
        assert json.dumps(reduction.reduce_point(run, seed, learned)) == json.dumps(reduction.reduce_point(run, seed))
