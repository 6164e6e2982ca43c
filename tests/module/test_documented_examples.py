"""The examples of the README and of the functions' reference run as shown: each call gives
the result printed under it."""

import doctest
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def python_blocks(page):
    """The page's ```python blocks, in order, as one session (later blocks use earlier names)."""
    return "\n".join(re.findall(r"^```python\n(.*?)^```", (ROOT / page).read_text(), re.S | re.M))


@pytest.mark.parametrize("page", ["README.md", "docs/api.md"])
def test_each_example_gives_the_printed_result(page):
    example = doctest.DocTestParser().get_doctest(python_blocks(page), {}, page, page, 0)
    assert example.examples, f"{page} shows no example"
    report = []
    runner = doctest.DocTestRunner()
    runner.run(example, out=report.append)
    assert runner.failures == 0, "".join(report)
