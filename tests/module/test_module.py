"""The module object, its function table, signatures, stub and import."""

import ast
import importlib
import pathlib
import sys

import pytest

import ibp_solver_num as m
from support import SIGNATURES

DOCSTRINGS = {
    "ibps_to_blocks": "Groups IBP equations",
    "replace_sint": "Replaces variables in the IBP system",
    "gauss_fwd_elim": "Gauss forward elimination",
    "gauss_bwd_elim": "Gauss backward elimination",
    "solve_ibps": "Solves IBP system",
}


def test_module_doc_and_table_in_order():
    assert m.__doc__ == "IBP solver using finite fields"
    public = [name for name in vars(m) if not name.startswith("__")]
    assert public == list(SIGNATURES)


@pytest.mark.parametrize("name", SIGNATURES)
def test_function_doc_carries_signature_and_docstring(name):
    signature, doc = SIGNATURES[name], DOCSTRINGS[name]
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
        assert rendered == SIGNATURES[name]
        assert ast.get_docstring(fn) == DOCSTRINGS[name]
