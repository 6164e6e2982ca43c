"""The module object, its function table, signatures, stub and import."""

import ast
import importlib
import pathlib
import sys

import pytest

import ibp_solver_num as m

INT = "typing.SupportsInt | typing.SupportsIndex"
EQ = f"collections.abc.Mapping[{INT}, {INT}]"
SIGNATURES = {
    "ibps_to_blocks": (f"(arg0: collections.abc.Sequence[{EQ}]) -> list[tuple[int, list[dict[int, int]]]]",
                       "Groups IBP equations"),
    "replace_sint": (f"(arg0: {INT}, arg1: collections.abc.Sequence[{EQ}]) -> list[dict[int, int]]",
                     "Replaces variables in the IBP system"),
    "gauss_fwd_elim": (f"(arg0: collections.abc.Sequence[tuple[{INT}, collections.abc.Sequence[{EQ}]]], "
                       "arg1: bool) -> list[tuple[int, dict[int, int]]]", "Gauss forward elimination"),
    "gauss_bwd_elim": (f"(arg0: collections.abc.Sequence[tuple[{INT}, {EQ}]], arg1: bool) "
                       "-> list[tuple[int, dict[int, int]]]", "Gauss backward elimination"),
    "solve_ibps": (f"(arg0: collections.abc.Sequence[{EQ}], arg1: bool) -> list[tuple[int, dict[int, int]]]",
                   "Solves IBP system"),
}


def test_module_doc_and_table_in_order():
    assert m.__doc__ == "IBP solver using finite fields"
    public = [name for name in vars(m) if not name.startswith("__")]
    assert public == list(SIGNATURES)


@pytest.mark.parametrize("name", SIGNATURES)
def test_function_doc_carries_signature_and_docstring(name):
    signature, doc = SIGNATURES[name]
    assert getattr(m, name).__doc__ == f"{name}{signature}\n\n{doc}\n"


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("ibp_solver_num")
    try:
        again = importlib.import_module("ibp_solver_num")
        assert again is first
    finally:
        sys.modules["ibp_solver_num"] = first


def test_stub_is_installed_and_matches_the_module():
    path = pathlib.Path(m.__file__).with_name("ibp_solver_num.pyi")
    assert path.exists(), "the type stub is installed beside the module"
    tree = ast.parse(path.read_text())
    aliases = {}
    functions = {}
    for node in tree.body:
        if isinstance(node, ast.AnnAssign):
            aliases[node.target.id] = ast.unparse(node.value)
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = node

    def expand(text):
        # Aliases may refer to earlier aliases.
        for _ in range(3):
            for alias, value in aliases.items():
                text = text.replace(alias, value)
        return text

    assert list(functions) == list(SIGNATURES)
    for name, fn in functions.items():
        assert not fn.args.args and not fn.args.kwonlyargs and fn.args.vararg is None
        params = ", ".join(f"{a.arg}: {expand(ast.unparse(a.annotation))}" for a in fn.args.posonlyargs)
        rendered = f"({params}) -> {expand(ast.unparse(fn.returns))}"
        assert rendered == SIGNATURES[name][0]
        assert ast.get_docstring(fn) == SIGNATURES[name][1]
