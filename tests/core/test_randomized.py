"""The module against the reference model on random inputs: results, errors and written text.

The progress text is written by native code straight to file descriptor 1, so it is captured at
that level. Each comparison also checks that the caller's arguments are left unchanged and that
every returned dict lists its keys in ascending order (result values are compared with their
types and orders, not only by equality).
"""

import copy
import ctypes
import os
import random
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ibp_solver_num
import reference as ref
from support import P, exact

VERBOSE_FUNCTIONS = ("gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps")
_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
# Native code writes through C stdio. Give its stdout a full buffer (as when fd 1 is a file, unless
# PYTHONUNBUFFERED is set), so that a line written without a flush is seen as left in the buffer.
# The buffer is never freed: the C library still uses it when the process exits.
_libc.fflush(None)
_libc.setvbuf(ctypes.c_void_p.in_dll(_libc, "stdout"), _libc.malloc(1 << 16), 0, 1 << 16)


def native_call(name, args):
    """(outcome, text written to fd 1) of the module function; outcome is a result or an error."""
    sys.stdout.flush()
    _libc.fflush(None)  # nothing left over from earlier calls may be attributed to this one
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(1)
        os.dup2(tmp.fileno(), 1)
        try:
            try:
                outcome = ("result", getattr(ibp_solver_num, name)(*args))
            except IndexError as exc:
                outcome = ("error", type(exc).__name__, str(exc))
            tmp.seek(0)
            flushed = tmp.read()
            _libc.fflush(None)
            tmp.seek(0)
            written = tmp.read()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    assert flushed == written, f"text left unflushed: {written[len(flushed):]!r}"
    return outcome, written.decode()


def model_call(name, args):
    out = []
    extra = (out,) if name in VERBOSE_FUNCTIONS else ()
    try:
        outcome = ("result", getattr(ref, name)(*args, *extra))
    except IndexError as exc:
        outcome = ("error", type(exc).__name__, str(exc))
    return outcome, "".join(out)


def check_against_model(name, *args):
    """Call the module and the model on the same arguments and require identical behaviour."""
    before = exact(copy.deepcopy(args))
    native, native_text = native_call(name, args)
    assert exact(args) == before, "the module changed its arguments"
    model, model_text = model_call(name, args)
    assert native == model
    assert native_text == model_text
    if native[0] == "result":
        assert exact(native[1]) == exact(model[1])
    return native, native_text


# Hypothesis strategies: small systems over few indices (so that equations interact), with the
# 32-bit extremes mixed in.
indices = st.one_of(st.integers(-3, 8), st.sampled_from([ref.INT32_MIN, ref.INT32_MAX]))
coefficients = st.one_of(
    st.sampled_from([-3, -2, -1, 1, 2, 3]),
    st.sampled_from(ref.SPECIAL_COEFFICIENTS),
    st.integers(ref.INT32_MIN, ref.INT32_MAX),
)
equations = st.dictionaries(indices, coefficients, max_size=4)


@st.composite
def systems(draw, min_size=0, max_size=10):
    """Random equations, with linear combinations of them inserted at random places."""
    eqs = draw(st.lists(equations, min_size=min_size, max_size=max_size))
    for _ in range(draw(st.integers(0, 4)) if eqs else 0):
        parts = draw(
            st.lists(st.tuples(st.integers(0, len(eqs) - 1), st.integers(1, P - 1)), min_size=1, max_size=3)
        )
        combined = {}
        for i, m in parts:
            for k, c in eqs[i].items():
                combined[k] = (combined.get(k, 0) + m * c) % P
        negative = draw(st.booleans())
        # Cancelled terms stay as explicit zeros; the others are written with either sign.
        eqs.insert(
            draw(st.integers(0, len(eqs))),
            {k: c - P if negative and c else c for k, c in combined.items()},
        )
    return eqs


def leading_index(eq):
    field = ref.to_field(eq)
    return min(field) if field else None


@st.composite
def caller_blocks(draw):
    """Blocks as a caller may give them: any order, repeated or wrong keys, empty blocks/equations."""
    eqs = draw(systems(min_size=1, max_size=8))
    mode = draw(st.sampled_from(["grouped", "one per block", "partition"]))
    if mode == "grouped":
        # Properly grouped blocks, reordered, some split in two under the same key.
        blocks = []
        for key, block in ref.ibps_to_blocks(eqs):
            cut = draw(st.integers(0, len(block)))
            blocks += [(key, block[:cut]), (key, block[cut:])] if 0 < cut < len(block) else [(key, block)]
        blocks = draw(st.permutations(blocks))
    else:
        # Equations in argument order, each in its own block or spread over a few blocks; a block's
        # key is mostly its first equation's leading index, else any index.
        n_blocks = len(eqs) if mode == "one per block" else draw(st.integers(1, 4))
        groups = [[] for _ in range(n_blocks)]
        for i, eq in enumerate(eqs):
            groups[i if mode == "one per block" else draw(st.integers(0, n_blocks - 1))].append(eq)
        blocks = []
        for group in groups:
            lead = leading_index(group[0]) if group else None
            key = lead if lead is not None and draw(st.integers(0, 3)) else draw(indices)
            blocks.append((key, group))
    # Empty equations anywhere, and empty blocks.
    blocks = [(key, list(block)) for key, block in blocks]
    for _ in range(draw(st.integers(0, 2))):
        if blocks:
            key, block = blocks[draw(st.integers(0, len(blocks) - 1))]
            block.insert(draw(st.integers(0, len(block))), {})
    if draw(st.booleans()):
        blocks.insert(draw(st.integers(0, len(blocks))), (draw(indices), []))
    return blocks


@st.composite
def caller_rows(draw):
    """Rows as a caller may give them: any order, repeated pivots, pivots missing from their row."""
    eqs = draw(systems(min_size=1, max_size=8))
    if draw(st.booleans()):
        # Echelon rows, reordered, some repeated.
        rows = ref.gauss_fwd_elim(ref.ibps_to_blocks(eqs), False)
        rows += draw(st.lists(st.sampled_from(rows), max_size=2)) if rows else []
        rows = list(draw(st.permutations(rows)))
    else:
        rows = []
        for eq in eqs:
            lead = leading_index(eq)
            kind = draw(st.sampled_from(["lead", "lead", "member", "any"]))
            if kind == "lead" and lead is not None:
                pivot = lead
            elif kind == "member" and eq:
                pivot = draw(st.sampled_from(sorted(eq)))
            else:
                pivot = draw(indices)
            rows.append((pivot, eq))
    return rows


SETTINGS = settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(st.data(), systems())
def test_replace_sint(data, eqs):
    lead = leading_index(eqs[0]) if eqs else None
    var = lead if lead is not None and data.draw(st.booleans()) else data.draw(indices)
    check_against_model("replace_sint", var, eqs)


@SETTINGS
@given(systems())
def test_ibps_to_blocks(eqs):
    check_against_model("ibps_to_blocks", eqs)


@SETTINGS
@given(caller_blocks(), st.booleans())
def test_gauss_fwd_elim(blocks, verbose):
    check_against_model("gauss_fwd_elim", blocks, verbose)


@SETTINGS
@given(caller_rows(), st.booleans())
def test_gauss_bwd_elim(rows, verbose):
    check_against_model("gauss_bwd_elim", rows, verbose)


@SETTINGS
@given(systems(), st.booleans())
def test_solve_ibps(eqs, verbose):
    check_against_model("solve_ibps", eqs, verbose)


@SETTINGS
@given(systems())
def test_solve_ibps_is_the_stages_chained(eqs):
    m = ibp_solver_num
    chained = m.gauss_bwd_elim(m.gauss_fwd_elim(m.ibps_to_blocks(eqs), False), False)
    assert exact(m.solve_ibps(eqs, False)) == exact(chained)


# Seeded larger systems: many more equations interact than in the small generated ones.
SIZES = [(20, 15, (1, 4)), (60, 40, (2, 5)), (150, 100, (1, 4)), (200, 120, (2, 6))]


@pytest.mark.parametrize(("n_equations", "n_unknowns", "terms"), SIZES)
@pytest.mark.parametrize("seed", range(5))
def test_larger_systems(seed, n_equations, n_unknowns, terms):
    rng = random.Random(seed)
    eqs = ref.random_system(rng, n_equations, n_unknowns, terms)
    check_against_model("solve_ibps", eqs, True)
    check_against_model("ibps_to_blocks", eqs)

    blocks = ref.ibps_to_blocks(eqs)
    for key, block in blocks:
        if len(block) > 1:
            check_against_model("replace_sint", key, block)
    # Blocks in a scrambled order, some split under a repeated key: pivots depend on the order.
    scrambled = []
    for key, block in blocks:
        cut = rng.randint(0, len(block))
        scrambled += [(key, block[:cut]), (key, block[cut:])] if 0 < cut < len(block) else [(key, block)]
    rng.shuffle(scrambled)
    check_against_model("gauss_fwd_elim", scrambled, True)
    # Each equation its own block, in argument order, a few under a wrong key.
    singles = []
    for eq in eqs:
        lead = leading_index(eq)
        key = lead if lead is not None and rng.random() < 0.9 else rng.choice(list(eq) or [0])
        singles.append((key, [eq]))
    check_against_model("gauss_fwd_elim", singles, True)

    # Echelon rows in a scrambled order, with a few repeated.
    rows = ref.gauss_fwd_elim(blocks, False)
    rows += rng.sample(rows, min(3, len(rows)))
    rng.shuffle(rows)
    check_against_model("gauss_bwd_elim", rows, True)


def long_chain_system(rng, n=600, extras=40):
    """Equations whose reductions walk up a chain, one index per sweep, for a few hundred sweeps.

    Chain links {i: 1, i + 1: a} carry a row from index i to i + 1; a few links are missing, so
    rows reach blocks without a pivot, some at the same sweep, after long and often identical
    walks (equations that start alike, multiples of one another, rows that cancel on the way).
    """
    gaps = set(rng.sample(range(10, n), 6))
    eqs = [{i: 1, i + 1: rng.choice([1, -1, 2, rng.randrange(1, P)])} for i in range(n) if i not in gaps]
    base = []
    for _ in range(extras):
        start = rng.randrange(0, 12)
        eq = {start: rng.randrange(1, P)}
        for k in rng.sample(range(start + 1, n + 1), rng.randint(0, 3)):
            eq[k] = rng.randrange(1, P)
        base.append(eq)
    # Multiples and near copies of earlier extras walk the same path, then part or cancel.
    for eq in rng.sample(base, extras // 4):
        base.append({k: c * rng.randrange(1, 5) for k, c in eq.items()})
        base.append({**eq, max(eq) + 1: 1})
    eqs += base
    rng.shuffle(eqs)
    return eqs


@pytest.mark.parametrize("seed", range(4))
def test_long_sweeps(seed):
    # Hundreds of sweeps: rows are followed for many sweeps at a time (the solver takes 256 at a
    # time, so rows also cross from one such window into the next) and their order in the pool
    # must still decide which of them becomes a block's pivot, sweep after sweep.
    rng = random.Random(seed)
    eqs = long_chain_system(rng)
    _, text = check_against_model("solve_ibps", eqs, True)
    assert text.count("Blocks left") > 260
    blocks = ref.ibps_to_blocks(eqs)
    rng.shuffle(blocks)
    check_against_model("gauss_fwd_elim", blocks, True)
    check_against_model("gauss_fwd_elim", [(min(eq), [eq]) for eq in eqs], False)


def test_rows_that_overtake_each_other_keep_their_pool_order():
    # Links {i: 1, i + 1: -1} move a row one index up per sweep; a row holding -c at i + 1 jumps
    # to its next term instead. f starts behind e, jumps past it, and e later jumps into the block
    # f reaches at the same sweep: from then on f comes first in the pool although e came first
    # in the first sweep. Some three hundred sweeps later both reach the block that lacks a link
    # (300), and f must become its pivot.
    gap = 300
    links = [{i: 1, i + 1: -1} for i in range(400) if i != gap]
    f = {0: 1, 1: -1, 10: 1, 350: 5}
    e = {2: 1, 5: -1, 12: 1, 351: 7}
    eqs = links + [e, f]
    check_against_model("solve_ibps", eqs, True)
    check_against_model("gauss_fwd_elim", ref.ibps_to_blocks(eqs), True)
    fwd = ibp_solver_num.gauss_fwd_elim(ibp_solver_num.ibps_to_blocks(eqs), False)
    assert dict(fwd)[gap] == {gap: 1, 350: 5}


def test_rows_whose_leading_index_jumps_far():
    # Rows a and b reach blocks 0 and 1 in the first sweep (a first in the pool), then both pass
    # over 70000 integrals to the same block without a pivot: b, which left the larger block,
    # comes first in the pool there and becomes its pivot.
    far = 70002
    filler = [{i: 1 for i in range(start, start + 100)} for start in range(2, far, 100)]
    a = {-1: 1, 0: 2, far + 1: 1}
    b = {-2: 1, 1: 2, far + 2: 1}
    eqs = [{-1: 1, 0: 1}, {-2: 1, 1: 1}, {0: 1, far: 1}, {1: 1, far: 3}, a, b] + filler
    _, text = check_against_model("gauss_fwd_elim", ref.ibps_to_blocks(eqs), True)
    assert text.count("Blocks left") == 4
    fwd = dict(ibp_solver_num.gauss_fwd_elim(ibp_solver_num.ibps_to_blocks(eqs), False))
    assert fwd[far] == {far: 1, far + 2: 333334}  # b - {1: 1, far: 3} scaled: -1/3 at far + 2
