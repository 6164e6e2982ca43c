"""Pins the reference model to the documented examples, so that it can serve as an oracle."""

import pytest

import reference as ref

MAP_AT = IndexError("map::at")


def call(name, *args):
    """(result or raised error as (type, message), written text) of a model function."""
    out = []
    fn = getattr(ref, name)
    try:
        if name in ("gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps"):
            result = fn(*args, True, out)
        else:
            result = fn(*args)
    except IndexError as exc:
        result = (IndexError, str(exc))
    return result, "".join(out)


def blocks_text(*busy, n):
    return "".join(f"\rBlocks left: {b} / {n}    " for b in busy) + "\n"


def rows_text(k, n):
    return "".join(f"\rRows solved: {i} / {n}    " for i in range(1, k + 1))


def solve_text(n_blocks, busy, n_rows):
    return (
        f"Performing forward elimination on {n_blocks} blocks...\n"
        + blocks_text(*busy, n=n_blocks)
        + f"\nPerforming back substitution on {n_rows} rows...\n"
        + rows_text(n_rows, n_rows)
    )


CASES = [
    # replace_sint: the kernel
    ("replace_sint", (1, []), [], ""),
    ("replace_sint", (1, [{1: 1}]), [], ""),
    (
        "replace_sint",
        (1, [{1: 2, 3: 5}, {1: 4, 2: 1, 3: 7}, {2: 3}, {1: 6, 3: 15}]),
        [{2: 1, 3: 1000000}, {2: 3}, {}],
        "",
    ),
    ("replace_sint", (1, [{1: 1, 4: 2}, {1: 3, 5: 1}]), [{4: 1, 5: 166667}], ""),
    ("replace_sint", (7, [{7: 1}, {7: 5}]), [{}], ""),
    ("replace_sint", (1, [{1: 1, 2: 1}] * 3), [{}, {}], ""),
    ("replace_sint", (3, [{}, {2: 5}]), [{2: 5}], ""),
    ("replace_sint", (1, [{2: 1}, {3: -1}]), [{3: 1000002}], ""),
    ("replace_sint", (1, [{2: 1}, {1: 1}]), (IndexError, "map::at"), ""),
    ("replace_sint", (-5, [{-5: 3, 0: 1}, {-9: 2, -5: 1}]), [{-9: 1, 0: 166667}], ""),
    ("replace_sint", (1, [{1: -1, 2: 3}, {1: 1, 2: 3, 3: 1000003}]), [{2: 1}], ""),
    ("replace_sint", (2, [{2: 1, 5: 1}, {2: 0, 4: 1}]), [{4: 1}], ""),
    ("replace_sint", (2, [{2: 1, 5: 1}, {1: 0, 2: 1, 5: 3}]), [{5: 1}], ""),
    ("replace_sint", (2, [{2: 0, 5: 1}, {2: 1, 4: 1}]), (IndexError, "map::at"), ""),
    # ibps_to_blocks
    ("ibps_to_blocks", ([],), [], ""),
    ("ibps_to_blocks", ([{}, {}],), [], ""),
    (
        "ibps_to_blocks",
        ([{3: 1, 5: 2}, {5: 1}, {3: 7}],),
        [(5, [{5: 1}]), (3, [{3: 1, 5: 2}, {3: 7}])],
        "",
    ),
    ("ibps_to_blocks", ([{2: -1}],), [(2, [{2: 1000002}])], ""),
    ("ibps_to_blocks", ([{2: 1000003, 4: 1}],), [(4, [{4: 1}])], ""),
    ("ibps_to_blocks", ([{3: 0}],), [], ""),
    ("ibps_to_blocks", ([{3: 1}, {-1: 4, 3: 1}],), [(3, [{3: 1}]), (-1, [{-1: 4, 3: 1}])], ""),
    ("ibps_to_blocks", ([{4: 1}, {4: 1}],), [(4, [{4: 1}, {4: 1}])], ""),
    ("ibps_to_blocks", ([{1: 1}, {}, {2: 1}],), [(2, [{2: 1}]), (1, [{1: 1}])], ""),
    # gauss_fwd_elim
    ("gauss_fwd_elim", ([],), [], blocks_text(0, n=0)),
    ("gauss_fwd_elim", ([(3, [{3: 5, 4: 1}])],), [(3, {3: 5, 4: 1})], blocks_text(0, n=1)),
    (
        "gauss_fwd_elim",
        ([(3, [{3: 1, 4: 1}, {3: 1, 5: 1}])],),
        [(4, {4: 1, 5: 1000002}), (3, {3: 1, 4: 1})],
        blocks_text(1, 0, n=1),
    ),
    ("gauss_fwd_elim", ([(3, [{3: 1, 4: 2}, {3: 2, 4: 4}])],), [(3, {3: 1, 4: 2})], blocks_text(1, 0, n=1)),
    ("gauss_fwd_elim", ([(5, [{5: 1}, {5: 2}])],), [(5, {5: 1})], blocks_text(1, 0, n=1)),
    (
        "gauss_fwd_elim",
        ([(1, [{1: 1}, {1: 1, 2: 1}, {1: 1, 2: 1, 4: 1}, {1: 1, 3: 1}, {1: 1, 3: 1, 5: 1}])],),
        [(5, {5: 1}), (4, {4: 1}), (3, {3: 1}), (2, {2: 1}), (1, {1: 1})],
        blocks_text(1, 2, 0, n=1),
    ),
    ("gauss_fwd_elim", ([(7, [{5: 1}])],), [(5, {5: 1})], blocks_text(0, n=1)),
    (
        "gauss_fwd_elim",
        ([(5, [{5: 1, 6: 1}]), (5, [{5: 2, 7: 1}])],),
        [(6, {6: 1, 7: 500001}), (5, {5: 1, 6: 1})],
        blocks_text(0, 1, 0, n=2),
    ),
    (
        "gauss_fwd_elim",
        ([(4, [{4: 1, 6: 1}, {5: 1}, {4: 2, 7: 1}])],),
        [(6, {6: 1, 7: 500001}), (5, {5: 1}), (4, {4: 1, 6: 1})],
        blocks_text(1, 0, n=1),
    ),
    ("gauss_fwd_elim", ([(2, [{2: 1, 3: 1}, {}])],), [(2, {2: 1, 3: 1})], blocks_text(1, 0, n=1)),
    ("gauss_fwd_elim", ([(4, [{6: 1}, {4: 1, 6: 1}])],), (IndexError, "map::at"), ""),
    (
        "gauss_fwd_elim",
        ([(3, [{3: 1, 4: 1}, {3: 1, 4: 2, 6: 1}]), (4, [{4: 5, 6: 1}])],),
        [(6, {6: 1}), (4, {4: 1, 6: 1}), (3, {3: 1, 4: 1})],
        blocks_text(1, 1, 0, n=2),
    ),
    (
        "gauss_fwd_elim",
        ([(4, [{4: 5, 6: 1}]), (3, [{3: 1, 4: 1}, {3: 1, 4: 2, 6: 1}])],),
        [(6, {6: 1}), (4, {4: 5, 6: 1}), (3, {3: 1, 4: 1})],
        blocks_text(1, 1, 0, n=2),
    ),
    # gauss_bwd_elim
    ("gauss_bwd_elim", ([],), [], ""),
    ("gauss_bwd_elim", ([(9, {9: 5})],), [(9, {9: 5})], rows_text(1, 1)),
    ("gauss_bwd_elim", ([(9, {9: -1})],), [(9, {9: 1000002})], rows_text(1, 1)),
    ("gauss_bwd_elim", ([(9, {9: 1000003, 2: -1})],), [(9, {2: 1000002})], rows_text(1, 1)),
    (
        "gauss_bwd_elim",
        ([(5, {5: 2, 7: 4}), (7, {7: 1, 9: 3})],),
        [(5, {5: 2, 7: 4}), (7, {7: 1, 9: 3})],
        rows_text(2, 2),
    ),
    (
        "gauss_bwd_elim",
        ([(4, {4: 3, 6: 1}), (4, {4: 6, 6: 2})],),
        [(4, {4: 3, 6: 1}), (4, {})],
        rows_text(2, 2),
    ),
    ("gauss_bwd_elim", ([(4, {6: 1}), (2, {2: 1, 4: 1})],), (IndexError, "map::at"), rows_text(1, 2)),
    (
        "gauss_bwd_elim",
        ([(4, {6: 1}), (2, {2: 1, 3: 1})],),
        [(4, {6: 1}), (2, {2: 1, 3: 1})],
        rows_text(2, 2),
    ),
    (
        "gauss_bwd_elim",
        ([(7, {7: 1, 9: 3}), (5, {5: 2, 7: 4})],),
        [(7, {7: 1, 9: 3}), (5, {5: 1, 9: 999997})],
        rows_text(2, 2),
    ),
    (
        "gauss_bwd_elim",
        ([(9, {9: 1, 10: 1}), (7, {7: 1, 9: 1, 11: 2}), (5, {5: 3, 7: 1, 9: 1})],),
        [(9, {9: 1, 10: 1}), (7, {7: 1, 10: 1000002, 11: 2}), (5, {5: 1, 11: 666668})],
        rows_text(3, 3),
    ),
    # solve_ibps
    ("solve_ibps", ([],), [], solve_text(0, [0], 0)),
    ("solve_ibps", ([{}],), [], solve_text(0, [0], 0)),
    ("solve_ibps", ([{1: 2, 4: 5}],), [(1, {1: 2, 4: 5})], solve_text(1, [0], 1)),
    ("solve_ibps", ([{3: 1000003}],), [], solve_text(0, [0], 0)),
    ("solve_ibps", ([{-1: 1, 2: 1}],), [(-1, {-1: 1, 2: 1})], solve_text(1, [0], 1)),
    (
        "solve_ibps",
        ([{1: 1, 2: 1}, {1: 1, 2: 2, 3: 1}],),
        [(2, {2: 1, 3: 1}), (1, {1: 1, 3: 1000002})],
        "Performing forward elimination on 1 blocks...\n\rBlocks left: 1 / 1    \rBlocks left: 0 / 1    "
        "\n\nPerforming back substitution on 2 rows...\n\rRows solved: 1 / 2    \rRows solved: 2 / 2    ",
    ),
    (
        "solve_ibps",
        ([{1: 1, 2: 1, 3: 1}, {1: 1, 2: 2, 3: 3}, {2: 1, 3: 2, 4: 1}],),
        [(4, {4: 1}), (2, {2: 1, 3: 2}), (1, {1: 1, 3: 1000002})],
        solve_text(2, [1, 1, 0], 3),
    ),
    (
        "solve_ibps",
        ([{2: 1, 5: -1}, {}, {1: 4}],),
        [(2, {2: 1, 5: 1000002}), (1, {1: 4})],
        solve_text(2, [0], 2),
    ),
]


@pytest.mark.parametrize(("name", "args", "expected", "text"), CASES)
def test_model_reproduces_documented_example(name, args, expected, text):
    result, written = call(name, *args)
    assert result == expected
    assert written == text
    assert all(list(d) == sorted(d) for d in dicts_in(result))


def dicts_in(value):
    """Every dict inside a nested result."""
    if isinstance(value, dict):
        yield value
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from dicts_in(item)
