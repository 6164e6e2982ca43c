"""Family files: reading YAML and JSON, the checks and their messages, the shipped files."""

import json
import pickle
import textwrap

import pytest
import yaml

from ibpkit import cache, cli, families, family_file, reduction, runs, systems

BUBBLE = """\
name: mybubble
loops: [k]
externals: [p]
invariants: {s: 2, msq: 2}
products:
  p.p: s
propagators:
  - [k, msq]
  - k + p
"""


def write(tmp_path, text, name="family.yaml"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return path


def test_yaml_and_json_files_give_the_same_family(tmp_path):
    from_yaml = families.read_family(write(tmp_path, BUBBLE))
    from_json = families.read_family(write(tmp_path, json.dumps(yaml.safe_load(BUBBLE)), "f.json"))
    assert from_yaml == from_json
    assert from_yaml.propagators == [("k", "msq"), ("k + p", "0")]
    assert from_yaml.products == {("p", "p"): "s"} and from_yaml.invariants == ["s", "msq"]


@pytest.mark.parametrize("text, numerators", [
    # one loop, one external: k^2 and (k+p)^2 span k.k and k.p
    (BUBBLE, []),
    # two loops, one external: five loop scalar products, three propagators
    ("""\
     loops: [k1, k2]
     externals: [p]
     invariants: {s: 2, m: 2}
     products: {p.p: s}
     propagators: [[k1, m], [k2, m], [k1 + k2 + p, m]]
     """, ["k1 + k2", "k1 + p"]),
    # a complete set given stays as given
    ("""\
     loops: [k1, k2]
     externals: [p]
     invariants: {s: 2}
     products: {p.p: s}
     propagators: [k1, k2, k1 + k2 + p]
     numerators: [k1 - p, k2 - p]
     """, ["k1 - p", "k2 - p"]),
])
def test_numerators_complete_the_scalar_products(tmp_path, text, numerators):
    family = families.read_family(write(tmp_path, text))
    assert family.numerators == numerators
    family.rules()   # the denominators are a basis of the loop scalar products


@pytest.mark.parametrize("name", sorted(families.FAMILIES))
def test_shipped_families_are_files_of_the_package(name):
    path = families.FAMILIES.folder / ("%s.yaml" % name)
    assert families.read_family(path) == families.get_family(name)
    assert families.get_family(name).name == name


def test_a_family_file_path_is_a_family_everywhere(tmp_path):
    path = write(tmp_path, BUBBLE)
    family = families.get_family(str(path))
    assert family.name == "mybubble"
    assert families.family_reference(str(path)) == str(path.resolve())
    assert families.family_reference("box") == "box"
    system = systems.build_system(family, 1, 1, 3)
    assert system.n_equations > 0


def test_a_run_holds_its_family_and_names_it_as_its_files_do(tmp_path):
    # made from the Family or from what names it, it is one run, written with
    # the file's path; a copy (as a worker gets it) reduces without the file
    path = write(tmp_path, BUBBLE)
    run = runs.make_run(str(path), 1, 1)
    assert runs.make_run(families.get_family(str(path)), 1, 1) == run
    assert run.to_json()["family"] == str(path.resolve())
    assert runs.make_run(families.get_family("box")).to_json()["family"] == "box"
    expected = reduction.reduce_point(run, 3)
    copy = pickle.loads(pickle.dumps(run))
    path.unlink()
    assert reduction.reduce_point(copy, 3) == expected


# Each fault: the file's text, then what its message names: the entry and the fault.
@pytest.mark.parametrize("text, entry, fault", [
    ("loops: [k\n", "not valid YAML at line 2", "expected"),
    ("- k\n- p\n", "one mapping", "list"),
    (BUBBLE.replace("loops: [k]\n", ""), "loops", "the entry is missing"),
    (BUBBLE + "colour: red\n", "colour", "unknown entry"),
    (BUBBLE.replace("  - k + p", "  - k + q"), "propagators[1]", "q, which is defined nowhere"),
    (BUBBLE.replace("  - k + p", "  - [k + p, t]"), "propagators[1] mass", "t, which is defined nowhere"),
    (BUBBLE.replace("  - k + p", "  - [k + p, p]"), "propagators[1] mass", "only s, msq may appear"),
    (BUBBLE.replace("  - k + p", "  - 2*k"), "propagators[1]", "depends on the propagators before it"),
    (BUBBLE.replace("  - k + p", "  - k*p"), "propagators[1]", "not linear in the momenta"),
    (BUBBLE.replace("  - k + p", "  - p"), "propagators[1]", "does not depend on a loop momentum"),
    (BUBBLE.replace("  p.p: s\n", ""), "products", "p.p is missing"),
    (BUBBLE.replace("  p.p: s", "  p.k: s"), "products.p.k", "loop momentum"),
    (BUBBLE.replace("  p.p: s", "  p.p: s*msq"), "products.p.p", "mass dimension does not add up to 2"),
    (BUBBLE.replace("{s: 2, msq: 2}", "{s: 2, msq: 1}").replace("[k, msq]", "[k, msq + s]"),
     "propagators[0] mass", "mass dimension does not add up to 2"),
    (BUBBLE.replace("{s: 2, msq: 2}", "{s: 2, msq: two}"), "invariants.msq", "must be an integer"),
    (BUBBLE.replace("  p.p: s", "  p.p: 0.5"), "products.p.p", "exact numbers"),
    (BUBBLE.replace("loops: [k]", "loops: [k, d]"), "loops[1]", "is not a name"),
    (BUBBLE.replace("externals: [p]", "externals: [p, s]"), "invariants", "s is defined twice"),
    (BUBBLE.replace("  - k + p\n", "") + "numerators: []\n", "numerators", "1 more numerator"),
    (BUBBLE + "symmetries: [{k: k + p, p: p}]\n", "symmetries", "outside the family"),
    (BUBBLE + "symmetries: [{k: -k}]\n", "symmetries[0]", "image of every momentum"),
])
def test_faults_name_the_file_the_entry_and_the_fault(tmp_path, text, entry, fault):
    path = write(tmp_path, text)
    with pytest.raises(family_file.FamilyFileError) as info:
        families.read_family(path)
    message = str(info.value)
    assert message.startswith("%s: " % path) and entry in message and fault in message, message


@pytest.mark.parametrize("text, fault", [
    ('{"loops": ["k"],', "not valid JSON: line 1"),
    ("[1, 2]", "one mapping"),
])
def test_json_faults_name_the_file(tmp_path, text, fault):
    path = write(tmp_path, text, "family.json")
    with pytest.raises(family_file.FamilyFileError, match="^%s: .*%s" % (path, fault)):
        families.read_family(path)


@pytest.mark.parametrize("name, fault", [
    ("nowhere.yaml", "cannot read the family file"),
    ("triangle", "unknown family 'triangle'"),
])
def test_a_family_that_is_no_file_is_refused(tmp_path, monkeypatch, name, fault):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=fault):
        families.get_family(name)


def test_a_refused_file_leaves_nothing_in_the_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("IBPKIT_CACHE", str(tmp_path / "cache"))
    path = write(tmp_path, BUBBLE.replace("  - k + p", "  - k*p"))
    with pytest.raises(ValueError):
        cache.load_system(str(path), 1, 1, cache=True)
    assert not (tmp_path / "cache").exists()


def test_an_edited_file_is_read_again(tmp_path):
    path = write(tmp_path, BUBBLE)
    assert families.get_family(str(path)).propagators[0] == ("k", "msq")
    path.write_text(BUBBLE.replace("[k, msq]", "[k, s + msq]"))
    assert families.get_family(str(path)).propagators[0] == ("k", "s + msq")


def run_ibpkit(*args, cwd=None):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "ibpkit", *args], capture_output=True, text=True, cwd=cwd)


def test_the_family_command_lists_sectors_zero_sectors_and_symmetries(tmp_path):
    path = write(tmp_path, BUBBLE.replace("  - k + p", "  - [k + p, msq]"))
    proc = run_ibpkit("family", str(path), "--r", "1", "--s", "1")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == ("family mybubble: 1 loop(s), 1 external momentum(s), 2 indices (2 propagators, "
                        "0 numerators); invariants s, msq")
    assert "sectors: 3, 0 of them zero; integrals with dots <= 1, numerator power <= 1:" in lines
    # the two tadpoles are one: {2} maps onto {1}; the bubble maps onto itself
    assert any(line.split() == ["{1,2}", "lines", "2", "integrals", "3", "representative"] for line in lines)
    assert any(line.split() == ["{2}", "lines", "1", "integrals", "4", "->", "{1}"] for line in lines)
    assert "symmetries found: 1 sector(s) mapped onto a representative, 1 automorphism(s) of " \
           "representatives" in lines
    assert lines[-3:-1] == ["  {2} -> {1}: k -> k - p, p -> p", "  {1,2} -> {1,2}: k -> k + p, p -> -p"]


@pytest.mark.parametrize("command", [
    ["family", "{path}"],
    ["reduce", "{path}", "--symmetries"],
    ["scan", "{path}", "--points", "2", "--scheduler", "serial"],
    ["reconstruct", "{path}", "--targets", "I(1,1)", "--out", "{out}"],
])
def test_commands_refuse_a_bad_family_file_in_one_line(tmp_path, command):
    path = write(tmp_path, BUBBLE.replace("  - k + p", "  - k + q"))
    out = tmp_path / "out.json"
    proc = run_ibpkit(*[x.replace("{path}", str(path)).replace("{out}", str(out)) for x in command],
                      cwd=tmp_path)
    assert proc.returncode != 0 and "Traceback" not in proc.stderr
    assert proc.stderr.strip() == ("error: %s: propagators[1]: 'k + q' uses q, which is defined nowhere "
                                   "(defined: k, p, s, msq)" % path)
    assert not out.exists()


def test_commands_take_a_family_file(tmp_path):
    path = write(tmp_path, BUBBLE)
    proc = run_ibpkit("reduce", str(path), "--symmetries", "--r", "1", "--s", "1")
    assert proc.returncode == 0, proc.stderr
    assert "family mybubble: 1 loop(s), 2 indices" in proc.stdout
    # the bubble and the tadpole of its massive line
    assert proc.stdout.endswith("master integrals (dots <= 1, numerator power <= 0): 2\n  I(1,1)\n  I(1,0)\n")


@pytest.mark.parametrize("mass, shown", [("m**2", "- m^2"), ("m^2", "- m^2"), ("msq", "- msq")])
def test_family_prints_powers_one_way(tmp_path, capsys, mass, shown):
    path = tmp_path / "b.yaml"
    dims = "{s: 2, m: 1}" if mass.startswith("m^") or mass.startswith("m*") else "{s: 2, msq: 2}"
    path.write_text("loops: [k]\nexternals: [p]\ninvariants: %s\nproducts:\n  p.p: s\n"
                    "propagators:\n  - [k, '%s']\n  - [k + p, '%s']\n" % (dims, mass, mass))
    assert cli.main(["family", str(path)]) == 0
    printed = capsys.readouterr().out
    assert "D1 = (k)^2 %s   propagator" % shown in printed and "**" not in printed
