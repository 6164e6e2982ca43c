"""A plain, slow, step-by-step Python model of ibp_solver_num, used by the tests as an oracle.

Each function follows the straightforward algorithm literally: eliminate against a block's first
equation, regroup the whole pool after every sweep, reduce each back-substitution row by every row
before it. Nothing is indexed or updated incrementally, so the model is easy to check by reading.

Representation: an equation is a dict {index: coefficient} with coefficients in [0, P) and no
zero coefficient. Dicts are never mutated once built, so the same dict may sit in several lists
without copying; the public functions return fresh dicts with ascending keys, like the module.

Progress text: the functions taking `verbose` also take `out`, a list to which every string the
module would write to standard output is appended (nothing is appended when `out` is None). When
an error is raised, `out` holds the text written before it.
"""

from support import INT32_MAX, INT32_MIN, P


def inverse(a):
    """Multiplicative inverse modulo P by Fermat's little theorem; the inverse of 0 is 0."""
    return pow(a, P - 2, P)


def to_field(eq):
    """Reduce every coefficient into [0, P) and drop the terms that become 0."""
    return {k: c % P for k, c in eq.items() if c % P}


def to_plain(eq):
    """A fresh dict with ascending keys."""
    return {k: eq[k] for k in sorted(eq)}


def _write(verbose, out, text):
    if verbose and out is not None:
        out.append(text)


def eliminate_variable(var, eqs):
    """Remove `var` from eqs[1:] using eqs[0] as pivot; one result per eqs[1:] entry, in order.

    A row without `var` comes back unchanged. Otherwise row := p*row - c*pivot (p the pivot's
    coefficient at var, c the row's), zeros erased, then scaled so that its smallest index has
    coefficient 1; a row that cancels completely comes back as {}. IndexError("map::at") when the
    pivot lacks `var` but a row has it.
    """
    if len(eqs) < 2:
        return []
    pivot = eqs[0]
    result = []
    for row in eqs[1:]:
        if var not in row:
            result.append(row)
            continue
        c = row[var]
        if var not in pivot:
            raise IndexError("map::at")
        p = pivot[var]
        rest = {k: x for k, x in row.items() if k != var}
        new = {}
        for k, v in pivot.items():
            if k == var:
                continue
            m = c * v % P
            if k in rest:
                x = (rest[k] * p - m) % P
                if x:
                    new[k] = x
            else:
                new[k] = -m % P
        for k, x in rest.items():
            if k not in pivot:
                new[k] = x * p % P
        if new:
            inv = inverse(new[min(new)])
            result.append({k: x * inv % P for k, x in new.items()})
        else:
            result.append({})
    return result


def group_blocks(eqs):
    """[(key, [equations])] by smallest index, keys descending, argument order inside a block.

    Equations without terms belong to no block.
    """
    groups = {}
    for eq in eqs:
        if eq:
            groups.setdefault(min(eq), []).append(eq)
    return [(k, groups[k]) for k in sorted(groups, reverse=True)]


def forward_eliminate(blocks, verbose, out=None):
    """Sweeps over the blocks until no block holds two equations; one (key, first equation) per block."""
    n_blocks = len(blocks)
    while True:
        pool = []
        busy = 0
        for key, eqs in blocks:
            if len(eqs) == 1:
                pool.append(eqs[0])
            elif len(eqs) >= 2:
                busy += 1
                pool.append(eqs[0])
                pool.extend(eliminate_variable(key, eqs))
        _write(verbose, out, f"\rBlocks left: {busy} / {n_blocks}    ")
        blocks = group_blocks(pool)
        # A sweep without work ends the loop, unless the regrouping merged equations (caller-given
        # blocks with repeated or wrong keys): those still need eliminating, so sweep again.
        if busy == 0 and all(len(eqs) < 2 for _, eqs in blocks):
            break
    rows = [(key, eqs[0]) for key, eqs in blocks]
    _write(verbose, out, "\n")
    return rows


def back_substitute(rows, verbose, out=None):
    """Reduce every row by all rows before it (as already reduced), in list order."""
    result = list(rows)
    n = len(result)
    for k in range(n):
        pivot_k, working = result[k]
        for i in range(k):
            pivot_i, eq_i = result[i]
            # The kernel hands back a row that lacks the variable unchanged, so skipping that call
            # changes nothing.
            if pivot_i in working:
                (working,) = eliminate_variable(pivot_i, [eq_i, working])
        result[k] = (pivot_k, working)
        _write(verbose, out, f"\rRows solved: {k + 1} / {n}    ")
    return result


# The five module functions, on plain Python values.


def ibps_to_blocks(eqs):
    blocks = group_blocks([to_field(eq) for eq in eqs])
    return [(key, [to_plain(eq) for eq in block]) for key, block in blocks]


def replace_sint(var, eqs):
    return [to_plain(eq) for eq in eliminate_variable(var, [to_field(eq) for eq in eqs])]


def gauss_fwd_elim(blocks, verbose, out=None):
    field_blocks = [(key, [to_field(eq) for eq in block]) for key, block in blocks]
    return [(key, to_plain(eq)) for key, eq in forward_eliminate(field_blocks, verbose, out)]


def gauss_bwd_elim(rows, verbose, out=None):
    field_rows = [(pivot, to_field(eq)) for pivot, eq in rows]
    return [(pivot, to_plain(eq)) for pivot, eq in back_substitute(field_rows, verbose, out)]


def solve_ibps(eqs, verbose, out=None):
    blocks = group_blocks([to_field(eq) for eq in eqs])
    _write(verbose, out, f"Performing forward elimination on {len(blocks)} blocks...\n")
    rows = forward_eliminate(blocks, verbose, out)
    _write(verbose, out, f"\nPerforming back substitution on {len(rows)} rows...\n")
    result = back_substitute(rows, verbose, out)
    return [(pivot, to_plain(eq)) for pivot, eq in result]


# Random inputs for the comparisons.

# Coefficients worth meeting: 32-bit extremes, multiples of P (zero in the field) and P - 1 (= -1).
SPECIAL_COEFFICIENTS = (0, INT32_MAX, -INT32_MAX, INT32_MIN, P, -P, 2147 * P, -2147 * P, P - 1, 1 - P)


def random_coefficient(rng):
    r = rng.random()
    if r < 0.6:
        return rng.choice((-3, -2, -1, 1, 2, 3))
    if r < 0.9:
        return rng.randint(INT32_MIN, INT32_MAX)
    return rng.choice(SPECIAL_COEFFICIENTS)


def representative(rng, value):
    """A random 32-bit integer congruent to `value` (in [0, P)) modulo P."""
    low = -((value - INT32_MIN) // P)
    high = (INT32_MAX - value) // P
    return value + P * rng.choice((0, -1, rng.randint(low, high)))


def random_system(rng, n_equations, n_unknowns, terms=(1, 4), redundant=0.25):
    """A shuffled sparse system: random equations plus linear combinations of them.

    The unknowns are distinct indices of both signs, the two 32-bit extremes among them. A fraction
    `redundant` of the equations are combinations of two or three others, written with coefficients
    of either sign; terms that cancel in a combination are left out or kept as an explicit
    multiple of P. Every dict lists its keys in random order.
    """
    spread = max(4 * n_unknowns, 8)
    unknowns = rng.sample(range(-spread, spread), max(n_unknowns - 2, 0)) + [INT32_MIN, INT32_MAX]
    unknowns = unknowns[:n_unknowns]
    n_combined = int(n_equations * redundant)
    eqs = []
    for _ in range(n_equations - n_combined):
        keys = rng.sample(unknowns, min(rng.randint(*terms), len(unknowns)))
        eqs.append({k: random_coefficient(rng) for k in keys})
    for _ in range(n_combined if eqs else 0):
        combined = {}
        for eq in rng.sample(eqs, min(rng.randint(2, 3), len(eqs))):
            m = rng.randrange(1, P)
            for k, c in eq.items():
                combined[k] = (combined.get(k, 0) + m * c) % P
        eqs.append(
            {k: representative(rng, c) for k, c in combined.items() if c or rng.random() < 0.5}
        )
    rng.shuffle(eqs)
    shuffled = []
    for eq in eqs:
        items = list(eq.items())
        rng.shuffle(items)
        shuffled.append(dict(items))
    return shuffled
