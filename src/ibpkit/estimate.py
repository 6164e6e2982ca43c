"""Estimates of a Laporta system's size and memory, counted from its seeds before it is generated.

A system's seeds are counted, not listed: in each sector that is not zero,
the seeds with at most r dots on its propagators and at most s powers of
the numerators are C(p + r, r) * C(q + s, s) for p propagators and q
numerators. Each seed gives one equation per identity (with as many terms
as the identity's shifts) and one relation per symmetry. The memory is the
larger of the generator's peak, which holds every identity's terms for
every seed in several arrays at once, and the solver's working set, both
measured on
systems of the built-in families (benchmarks/estimate.py prints estimate
against measurement).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from math import comb
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy as np

    from .families import Family
    from .runs import Run

__all__ = ["SystemEstimate", "estimate_system", "available_memory", "check_fits", "check_run_fits"]

# Bytes the generator holds at its peak per slot of its (seeds, identities,
# longest identity) arrays, and the solver per term of the system; both
# measured (benchmarks/estimate.py), rounded up.
GENERATOR_BYTES_PER_SLOT = 64
SOLVER_BYTES_PER_TERM = 96


@dataclass(frozen=True)
class SystemEstimate:
    """The size of a system before it is generated: an upper bound on its
    equations, about its integrals and terms, and the memory its generation
    and solve take at their peak."""

    seeds: int
    equations: int
    integrals: int
    terms: int
    memory: int

    def describe(self) -> str:
        return ("about %s equations, %s integrals and %s terms, needing about %s"
                % (_count(self.equations), _count(self.integrals), _count(self.terms),
                   format_bytes(self.memory)))


def _count(n):
    return "{:,}".format(n)


def format_bytes(n: int) -> str:
    """`n` bytes as e.g. '6.5 GB' (powers of 1024)."""
    for unit, size in (("TB", 2**40), ("GB", 2**30), ("MB", 2**20)):
        if n >= size:
            return "%.1f %s" % (n / size, unit)
    return "%d kB" % max(1, n // 1024)


def count_seeds(family: Family, r: int, s: int, zero: np.ndarray | None = None) -> int:
    """How many seeds `systems.seeds(family, r, s)` lists, without listing them."""
    from .rules import zero_sectors

    if zero is None:
        zero = zero_sectors(family)
    n, nprop = family.n, family.nprop
    total = 0
    for mask in range(1, 1 << nprop):
        if zero[mask]:
            continue
        p = bin(mask).count("1")
        total += comb(p + r, r) * comb(n - p + s, s)
    return total


def estimate_system(family: Family, r: int, s: int, symmetries: bool = False) -> SystemEstimate:
    """A SystemEstimate of the Laporta system of `family` (a Family) for seeds
    with dots <= r and numerator power <= s."""
    rules = family.rules()
    shifts = [len(terms) for _label, terms in rules.compiled]
    seeds = count_seeds(family, r, s)
    relations = seeds * len(rules.permutations) if symmetries else 0
    equations = seeds * len(shifts) + relations
    terms = seeds * sum(shifts) + 2 * relations
    # The integrals the identities reach: about the seeds one step further out.
    integrals = count_seeds(family, r + 1, s + 1)
    slots = seeds * len(shifts) * max(shifts, default=0)
    # The generator's arrays are gone before the solve.
    memory = max(GENERATOR_BYTES_PER_SLOT * slots, SOLVER_BYTES_PER_TERM * terms)
    return SystemEstimate(seeds, equations, integrals, terms, memory)


def available_memory() -> int | None:
    """Bytes this process may still take: what the machine has available,
    or less where a limit on the address space or the control group's
    memory says so."""
    import resource

    candidates = []
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    candidates.append(int(line.split()[1]) * 1024)
    except OSError:
        pass
    soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        candidates.append(max(0, soft - _mapped()))
    candidates.extend(_cgroup_room())
    return min(candidates) if candidates else None


def _mapped():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return 0


def _cgroup_room():
    """The room left under the control group's memory limit (cgroup v2), if any."""
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            limit = f.read().strip()
        with open("/sys/fs/cgroup/memory.current") as f:
            current = int(f.read())
    except (OSError, ValueError):
        return []
    return [] if limit == "max" else [max(0, int(limit) - current)]


def check_run_fits(run: Run, force: bool = False) -> SystemEstimate:
    """check_fits for the system of a run (ibpkit.runs.make_run)."""
    return check_fits(run.family, run.r, run.s, run.symmetries, force)


def check_fits(family: Family, r: int, s: int, symmetries: bool = False, force: bool = False,
               what: str = "the system") -> SystemEstimate:
    """ValueError with the estimate and the available memory when the system
    cannot fit, unless `force`; returns the SystemEstimate."""
    estimate = estimate_system(family, r, s, symmetries)
    room = available_memory()
    if room is not None and estimate.memory > room and not force:
        raise ValueError("%s of %s with r=%d, s=%d%s has %s; this machine has %s available. "
                         "Lower --r or --s, or pass --force to go ahead anyway"
                         % (what, family.name, r, s, " and symmetries" if symmetries else "",
                            estimate.describe(), format_bytes(room)))
    return estimate
