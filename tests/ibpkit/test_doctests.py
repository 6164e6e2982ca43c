"""The examples in ibpkit's docstrings run and give what they show."""

import doctest
import importlib
import pkgutil

import pytest

import ibpkit

MODULES = ["ibpkit"] + sorted(
    info.name for info in pkgutil.walk_packages(ibpkit.__path__, "ibpkit.")
    # __main__ runs the command line when imported; _native holds no Python
    if info.name not in ("ibpkit.__main__", "ibpkit._native"))


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0, "%s: %d of %d doctest examples failed" % (name, result.failed,
                                                                          result.attempted)


def test_version_is_the_installed_distributions():
    from importlib import metadata

    assert ibpkit.__version__ == metadata.version("ibp_solver_num")


def test_native_stub_names_the_native_functions_and_their_parameters():
    # the stub beside ibpkit._native falls out of date silently: hold it to the
    # signatures that the module itself reports
    import ast
    import inspect
    import pathlib
    import re

    from ibpkit import _native

    stub = ast.parse((pathlib.Path(ibpkit.__file__).parent / "_native.pyi").read_text())

    def functions(body):
        return {f.name: [a.arg for a in f.args.args] for f in body
                if isinstance(f, ast.FunctionDef) and not f.decorator_list}

    def callables(owner, keep):
        return {name: getattr(owner, name) for name in dir(owner)
                if keep(name) and callable(getattr(owner, name)) and not inspect.isclass(getattr(owner, name))}

    def same(stubbed, native):
        assert set(stubbed) == set(native)
        for name, function in native.items():
            signature = inspect.getdoc(function).splitlines()[0]
            params = re.findall(r"[(,]\s*(\w+):", signature)
            assert stubbed[name] == params, name

    same(functions(stub.body), callables(_native, lambda name: not name.startswith("_")))
    # the classes, with their constructors and methods
    classes = {c.name: c for c in stub.body if isinstance(c, ast.ClassDef)}
    native_classes = {name: c for name, c in vars(_native).items() if inspect.isclass(c) and not name.startswith("_")}
    assert set(classes) == set(native_classes)
    for name, cls in native_classes.items():
        same(functions(classes[name].body), callables(cls, lambda n: n == "__init__" or not n.startswith("_")))
        properties = {f.name for f in classes[name].body if isinstance(f, ast.FunctionDef) and f.decorator_list}
        assert properties == {n for n, v in vars(cls).items() if isinstance(v, property)}, name
