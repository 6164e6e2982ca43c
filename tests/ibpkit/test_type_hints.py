"""Every public function and method of ibpkit carries full type hints.

ibpkit ships py.typed, so its signatures are what its users' type checkers
read: an unhinted parameter is silently `Any` for them, and mypy itself does
not check the body of a function with no hints at all.  The sources are read
with ast (no module is imported, so optional dependencies do not matter).
"""

import ast
import pathlib
import textwrap

import pytest

import ibpkit


def _public(name):
    """Dunder names (__init__, __call__) are public; other leading underscores are not."""
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def _is_staticmethod(function):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in function.decorator_list)


def _function_faults(function, in_class):
    """What `function` lacks: the names of its unhinted parameters, and 'return'."""
    args = function.args
    positional = args.posonlyargs + args.args
    if in_class and not _is_staticmethod(function):
        positional = positional[1:]         # self, or cls of a classmethod
    parameters = positional + args.kwonlyargs
    parameters += [a for a in (args.vararg, args.kwarg) if a is not None]
    missing = [a.arg for a in parameters if a.annotation is None]
    if function.returns is None and function.name != "__init__":
        missing.append("return")
    return missing


def unhinted(source, module):
    """['module.qualified_name (parameters, return)'] for each public function
    or method in `source` that lacks a hint; the bodies of functions (their
    local helpers) are not looked into."""
    found = []

    def visit(statements, prefix, in_class):
        for node in statements:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                if _public(node.name):
                    missing = _function_faults(node, in_class)
                    if missing:
                        found.append("%s%s (%s)" % (prefix, node.name, ", ".join(missing)))
            elif isinstance(node, ast.ClassDef):
                if _public(node.name):
                    visit(node.body, prefix + node.name + ".", True)
            elif isinstance(node, ast.If):
                visit(node.body + node.orelse, prefix, in_class)
            elif isinstance(node, ast.Try):
                visit(node.body + node.orelse + node.finalbody, prefix, in_class)
                for handler in node.handlers:
                    visit(handler.body, prefix, in_class)
            elif isinstance(node, ast.With):
                visit(node.body, prefix, in_class)

    visit(ast.parse(source).body, module + ".", False)
    return found


def public_modules():
    """{dotted name: path} of every ibpkit module none of whose parts starts with '_'."""
    root = pathlib.Path(ibpkit.__path__[0])
    modules = {}
    for path in sorted(root.rglob("*.py")):
        parts = ("ibpkit",) + path.relative_to(root).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        if not any(part.startswith("_") for part in parts):
            modules[".".join(parts)] = path
    return modules


CASES = [
    ("def f(a: int, b) -> int: ...", ["m.f (b)"]),
    ("def f(a: int): ...", ["m.f (return)"]),
    ("def f(*args, **kwargs) -> None: ...", ["m.f (args, kwargs)"]),
    ("def f(a: int, /, b: int = 1, *rest: int, c: str, **more: str) -> None: ...", []),
    ("def f(a, /, *, c) -> None: ...", ["m.f (a, c)"]),
    ("async def f(a) -> None: ...", ["m.f (a)"]),
    # self and cls need no hint, nor __init__ a return; a staticmethod's first parameter does
    ("""
     class C:
         def __init__(self, a: int): ...
         def __call__(self, x): ...
         @classmethod
         def make(cls) -> "C": ...
         @staticmethod
         def plain(x) -> int: ...
         class Inner:
             def method(self): ...
     """, ["m.C.__call__ (x, return)", "m.C.plain (x)", "m.C.Inner.method (return)"]),
    # private functions and classes, and helpers inside a function, are not looked at
    ("""
     def _private(a): ...
     class _Hidden:
         def shown(self, a): ...
     def outer() -> None:
         def helper(a): ...
     """, []),
    # functions under if/try at the top level count like the others
    ("""
     import sys
     if sys.version_info >= (3, 12):
         def f(a) -> None: ...
     else:
         def g(a) -> None: ...
     try:
         import numpy
     except ImportError:
         def h(): ...
     """, ["m.f (a)", "m.g (a)", "m.h (return)"]),
]


@pytest.mark.parametrize("source, expected", CASES)
def test_unhinted_finds_what_lacks_a_hint(source, expected):
    assert unhinted(textwrap.dedent(source), "m") == expected


def test_public_modules_are_found_and_private_ones_left_out():
    modules = public_modules()
    assert {"ibpkit", "ibpkit.sampler", "ibpkit.cli.scan",
            "ibpkit.reconstruct.methods.sparse_interpolation"} <= set(modules)
    assert not any(name.split(".")[-1].startswith("_") for name in modules)


def test_every_public_function_has_full_hints():
    missing = [fault for name, path in public_modules().items()
               for fault in unhinted(path.read_text(encoding="utf-8"), name)]
    assert not missing, "%d public functions lack type hints:\n  %s" % (len(missing),
                                                                         "\n  ".join(missing))
