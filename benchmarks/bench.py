#!/usr/bin/env python3
"""Benchmark of ibp_solver_num against dense and sparse peers, on the same systems in the same run.

    python3 benchmarks/bench.py [--large] [--only NAME] [--list]
    python3 benchmarks/bench.py --fill [--large] [--only NAME]

Prints one Markdown table (progress goes to stderr). For every system:

- total: `solve_ibps(equations, False)` called from Python in a fresh process (best of up to
  five runs while they add up to less than 3 s; one run for big systems);
- its split: the elimination as timed by benchmarks/core_bench.cpp on the same system, on
  the path solve_ibps takes (direct, or echelon form and back substitution), timed the same
  way as the total (best of up to five runs in one process), and
  conversion = total - elimination;
- peers, timed on their rref call only (building their matrices is not timed):
  python-flint's dense `nmod_mat.rref` while the dense matrix and its estimated work stay
  under a cap, and SymPy's sparse `DomainMatrix.rref` over GF(1000003) up to a size cap and
  a time limit; each peer's reduced rows are compared with ours ("agree" / "DIFFER");
- peak native memory of the call, as a multiple of the system held as flat (index, value)
  pairs of 4-byte integers (8 bytes per nonzero);
- field multiply-adds of the elimination and the time per multiply-add, next to a dense
  modular multiply-add loop timed by core_bench in the same run.

The script builds core_bench into build/bench (git-ignored) with cmake from PATH; cmake's own
dependency tracking rebuilds it whenever the core sources changed. The solver is the
installed `ibp_solver_num` module. Generating a system is never timed as solver time.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import platform
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

P = 1000003
ROOT = Path(__file__).resolve().parent.parent
BENCH_BUILD = ROOT / "build" / "bench"

# Peer caps: the dense matrix must stay small enough to build and its elimination
# (about rows * cols * min(rows, cols) field operations) short enough to wait for.
FLINT_MAX_ENTRIES = 5e7
FLINT_MAX_WORK = 1e11
SYMPY_MAX_NNZ = 5e6
SYMPY_TIME_LIMIT = 120  # seconds
# The fields of the fill-in table (--fill): the module's and the largest word-size prime.
FILL_PRIMES = (P, 2**63 - 25)


# ---------------------------------------------------------------------------
# systems, as compressed rows: equation e has the integrals idx[ptr[e]:ptr[e+1]]
# with the coefficients val[ptr[e]:ptr[e+1]]


def csr_from_entries(rows, cols, vals, n_rows):
    """Compressed rows of the entries (rows, cols, vals): repeated (row, col) entries
    summed modulo P, zero entries dropped, columns ascending within a row."""
    order = np.lexsort((cols, rows))
    rows, cols, vals = rows[order], cols[order], vals[order].astype(np.int64) % P
    first = np.ones(len(rows), dtype=bool)
    first[1:] = (rows[1:] != rows[:-1]) | (cols[1:] != cols[:-1])
    starts = np.flatnonzero(first)
    vals = np.add.reduceat(vals, starts) % P if len(starts) else vals
    rows, cols = rows[starts], cols[starts]
    keep = vals != 0
    rows, cols, vals = rows[keep], cols[keep], vals[keep]
    ptr = np.zeros(n_rows + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n_rows), out=ptr[1:])
    return ptr, cols.astype(np.int32), vals.astype(np.int32)


def gather_rows(ptr, picks):
    """Positions of the entries of rows `picks`, row after row, and the rows' lengths."""
    counts = ptr[picks + 1] - ptr[picks]
    starts = np.cumsum(counts) - counts
    return np.repeat(ptr[picks] - starts, counts) + np.arange(counts.sum()), counts


def random_system(n_equations, n_unknowns, seed, width=None, terms=(2, 5), redundant=0.25):
    """Random equations of 2 to 5 terms, a quarter of them combinations of two others,
    in shuffled order. With `width`, every equation couples integrals within `width` of
    each other (a banded system, whose fill-in per row stays bounded), and combinations
    join equations that start close together."""
    rng = np.random.default_rng(seed)
    n_base = n_equations - int(n_equations * redundant)
    n_combined = n_equations - n_base
    k = rng.integers(terms[0], terms[1] + 1, n_base)
    rows = np.repeat(np.arange(n_base), k)
    if width is None:
        cols = rng.integers(0, n_unknowns, len(rows))
    else:
        start = rng.integers(0, n_unknowns - width + 1, n_base)
        cols = np.repeat(start, k) + rng.integers(0, width, len(rows))
    ptr, idx, val = csr_from_entries(rows, cols, rng.integers(1, P, len(rows)), n_base)

    if width is None:
        pairs = rng.integers(0, n_base, (2, n_combined))
    else:
        by_start = np.argsort(idx[ptr[:-1]], kind="stable")
        at = rng.integers(0, n_base - 1, n_combined)
        pairs = np.stack([by_start[at], by_start[at + 1]])
    parts = []
    for picks in pairs:
        pos, counts = gather_rows(ptr, picks)
        row = np.repeat(np.arange(n_combined), counts)
        factor = rng.integers(1, P, n_combined)
        parts.append((row, idx[pos], val[pos].astype(np.int64) * factor[row] % P))
    cptr, cidx, cval = csr_from_entries(*(np.concatenate(x) for x in zip(*parts)), n_combined)
    ptr = np.concatenate([ptr, ptr[-1] + cptr[1:]])
    idx, val = np.concatenate([idx, cidx]), np.concatenate([val, cval])

    order = rng.permutation(n_equations)
    pos, counts = gather_rows(ptr, order)
    ptr = np.zeros(n_equations + 1, dtype=np.int64)
    np.cumsum(counts, out=ptr[1:])
    return ptr, idx[pos], val[pos]


def uniform_system(n, per_row, seed):
    """n equations in n integrals, each with `per_row` distinct integrals drawn uniformly (no
    equation is built as a combination of others): the elimination fills in from the middle on."""
    rng = np.random.default_rng(seed)
    cols = rng.integers(0, n, (n, per_row))
    while True:  # draw again the rows that hold an integral twice
        ordered = np.sort(cols, axis=1)
        again = np.flatnonzero((ordered[:, 1:] == ordered[:, :-1]).any(axis=1))
        if not len(again):
            break
        cols[again] = rng.integers(0, n, (len(again), per_row))
    rows = np.repeat(np.arange(n), per_row)
    return csr_from_entries(rows, cols.ravel(), rng.integers(1, P, n * per_row), n)


def growing_band_system(n, seed):
    """A banded system whose band widens along it: equation e couples 4 integrals within
    8 + e / 40 of its first one, so fill-in grows from a few terms per row to dense blocks of
    hundreds of columns at the end."""
    rng = np.random.default_rng(seed)
    width = 8 + np.arange(n) // 40
    start = (np.arange(n) * (n - 1 - width) // n).astype(np.int64)
    cols = start[:, None] + (rng.random((n, 4)) * width[:, None]).astype(np.int64)
    rows = np.repeat(np.arange(n), 4)
    return csr_from_entries(rows, cols.ravel(), rng.integers(1, P, 4 * n), n)


def laporta_system(family, r, s):
    from ibpkit import cache

    system = cache.load_system(family, r, s)
    return system.ptr, system.idx, system.val


@dataclass
class BenchSystem:
    name: str
    make: object  # () -> (ptr, idx, val)
    large: bool = False


def _random(n, seed=1):
    return lambda: random_system(n + n // 2, n, seed)


def _banded(n, seed=2):
    return lambda: random_system(n, 3 * n // 4, seed, width=8)


def _laporta(family, r, s):
    return lambda: laporta_system(family, r, s)


def _uniform(n, seed=4):
    return lambda: uniform_system(n, 4, seed)


def _growing_band(n, seed=5):
    return lambda: growing_band_system(n, seed)


SYSTEMS = [
    BenchSystem("random-1k", _random(1000)),
    BenchSystem("random-2k", _random(2000)),
    BenchSystem("random-4k", _random(4000), large=True),
    BenchSystem("banded-1e4", _banded(10**4)),
    BenchSystem("banded-1e5", _banded(10**5)),
    BenchSystem("banded-1e6", _banded(10**6), large=True),
    BenchSystem("uniform4-5k", _uniform(5000)),
    BenchSystem("uniform4-20k", _uniform(20000), large=True),
    BenchSystem("growing-band-2e4", _growing_band(20000)),
    BenchSystem("box-r4s4", _laporta("box", 4, 4)),
    BenchSystem("box-r8s8", _laporta("box", 8, 8)),
    BenchSystem("box-r10s10", _laporta("box", 10, 10)),
    BenchSystem("bubble-r30s30", _laporta("bubble", 30, 30)),
    BenchSystem("bubble-r60s60", _laporta("bubble", 60, 60)),
    BenchSystem("bubble-r100s100", _laporta("bubble", 100, 100)),
    BenchSystem("dbox-r0s0", _laporta("dbox", 0, 0)),
    BenchSystem("dbox-r1s1", _laporta("dbox", 1, 1)),
    BenchSystem("dbox-r1s2", _laporta("dbox", 1, 2)),
    BenchSystem("dbox-r2s2", _laporta("dbox", 2, 2)),
    BenchSystem("dbox-r3s2", _laporta("dbox", 3, 2), large=True),
    BenchSystem("dbox-r5s2", _laporta("dbox", 5, 2), large=True),
]


# The systems of the fill-in table: rows that fill in, and an IBP system that must not slow down.
FILL_SYSTEMS = ["uniform4-5k", "growing-band-2e4", "random-2k", "dbox-r2s2"]
FILL_LARGE = ["uniform4-20k"]


def equations_of(ptr, idx, val):
    """The system as the solver's input: a list of dicts {index: coefficient}.
    Every int object it makes ends in a dict (the bounds stay numpy scalars): freed
    ints would leave room inside Python's allocator that the solver's result reuses,
    which would hide that much native memory from the peak measure."""
    idx, val = idx.tolist(), val.tolist()
    return [dict(zip(idx[a:b], val[a:b])) for a, b in zip(ptr[:-1], ptr[1:])]


def write_core_bench_input(path, ptr, idx, val):
    """int32 little endian: number of equations, then per equation its number of terms
    followed by its (index, coefficient) pairs."""
    n = len(ptr) - 1
    out = np.empty(1 + n + 2 * len(idx), dtype="<i4")
    out[0] = n
    heads = 1 + np.arange(n) + 2 * ptr[:-1]
    out[heads] = np.diff(ptr)
    pairs = np.ones(len(out), dtype=bool)
    pairs[0] = False
    pairs[heads] = False
    out[np.flatnonzero(pairs)[0::2]] = idx
    out[np.flatnonzero(pairs)[1::2]] = val
    out.tofile(path)


# ---------------------------------------------------------------------------
# measuring the module in a fresh process


def status_kib(field):
    """A size from /proc/self/status in KiB (VmHWM: the peak resident size,
    VmRSS: the current one)."""
    with open("/proc/self/status") as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def peak_rss_kib():
    return status_kib("VmHWM")


def reset_peak_rss():
    """Restart the peak resident size at the current size; False where the kernel
    does not offer it (the peak then includes building the input)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def release_free_heap():
    """Hand the C heap's free memory back to the system (glibc), so that memory freed
    while building the input is not resident room the call can reuse unseen."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _object_bytes(obj):
    # CPython's small-object allocator hands out 16-byte multiples
    return -(-sys.getsizeof(obj) // 16) * 16


def result_bytes(rows):
    """Memory held by the returned rows: the list, its tuples, dicts and int objects
    (each int object counted once: rows share the ints of indices and coefficients)."""
    total = _object_bytes(rows)
    seen = set()

    def int_bytes(x):
        if -5 <= x <= 256 or id(x) in seen:  # small ints are shared
            return 0
        seen.add(id(x))
        return _object_bytes(x)

    for row in rows:
        pivot, eq = row
        total += _object_bytes(row) + int_bytes(pivot) + _object_bytes(eq)
        total += sum(int_bytes(k) + int_bytes(c) for k, c in eq.items())
    return total


def worker(mode, system_path, result_path):
    """Build the input from `system_path`; in mode "solve" also time solve_ibps and save
    its rows to `result_path`. Prints a JSON line with the figures."""
    import ibp_solver_num  # loaded in both modes, so that its code pages count in neither

    with np.load(system_path) as data:
        equations = equations_of(data["ptr"], data["idx"], data["val"])
    gc.collect()
    release_free_heap()
    reset = reset_peak_rss()
    report = {"reset": reset, "base_kib": peak_rss_kib()}
    if mode == "solve":
        times = []
        while not times or (len(times) < 5 and sum(times) < 3.0):
            rows = None
            start = time.perf_counter()
            rows = ibp_solver_num.solve_ibps(equations, False)
            times.append(time.perf_counter() - start)
        report.update(peak_kib=peak_rss_kib(), maxrss_kib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                      times=times, result_bytes=result_bytes(rows))
        lengths = [len(eq) for _, eq in rows]
        np.savez(result_path, pivots=np.array([p for p, _ in rows], dtype=np.int64),
                 lengths=np.array(lengths, dtype=np.int64),
                 keys=np.fromiter((k for _, eq in rows for k in eq), np.int64, sum(lengths)),
                 vals=np.fromiter((c for _, eq in rows for c in eq.values()), np.int64, sum(lengths)))
    else:
        report.update(peak_kib=peak_rss_kib(), maxrss_kib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    print(json.dumps(report))


def fill_worker(system_path, prime):
    """Time ibpkit.solve on the system at `prime` (wall and CPU time of the call, best of up to
    three runs while they add up to under 10 s) and print its rank and peak memory as JSON."""
    import ibpkit

    with np.load(system_path) as data:
        system = (data["ptr"], data["idx"].astype(np.int32), data["val"].astype(np.uint64))
    gc.collect()
    release_free_heap()
    reset = reset_peak_rss()
    base = peak_rss_kib()
    walls, cpus = [], []
    while not walls or (len(walls) < 3 and sum(walls) < 10.0):
        start, cpu = time.perf_counter(), time.process_time()
        reduction = ibpkit.solve(system, int(prime))
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    print(json.dumps({"walls": walls, "cpus": cpus, "rank": len(reduction.pivots),
                      "peak_kib": peak_rss_kib() - base if reset else None}))


def fill_table(chosen):
    """ibpkit.solve at the two fields on each chosen system, with the path and dense block
    core_bench reports for the module's field."""
    binary = core_bench_binary()
    lines = ["| system | equations | nonzeros | rank | path (dense block) | prime | solve s (CPU s) "
             "| peak MB |", "|---|---|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory(prefix="ibp_bench_") as tmp:
        system_path, bin_path = Path(tmp) / "system.npz", Path(tmp) / "system.bin"
        for system in chosen:
            print("[%s] generating" % system.name, file=sys.stderr, flush=True)
            ptr, idx, val = system.make()
            np.savez(system_path, ptr=ptr, idx=idx, val=val)
            write_core_bench_input(bin_path, ptr, idx, val)
            core = run_core_bench(binary, bin_path)
            path = core_split(core)[0]
            for prime in FILL_PRIMES:
                print("[%s] ibpkit.solve modulo %d" % (system.name, prime), file=sys.stderr, flush=True)
                out = subprocess.run([sys.executable, __file__, "--fill-worker", str(system_path), str(prime)],
                                     capture_output=True, text=True)
                if out.returncode != 0:
                    raise RuntimeError("fill worker failed:\n%s" % out.stderr)
                r = json.loads(out.stdout.strip().splitlines()[-1])
                best = min(range(len(r["walls"])), key=lambda i: r["walls"][i])
                peak = "-" if r["peak_kib"] is None else "%.0f" % (r["peak_kib"] / 1024)
                lines.append("| %s | %d | %d | %d | %s | %d | %s (%s) | %s |" % (
                    system.name, len(ptr) - 1, len(idx), r["rank"], path, prime, fmt_s(r["walls"][best]),
                    fmt_s(r["cpus"][best]), peak))
    return "\n".join(lines)


def run_worker(mode, system_path, result_path):
    out = subprocess.run([sys.executable, __file__, "--worker", mode, str(system_path), str(result_path)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("%s worker failed:\n%s" % (mode, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# core_bench


def core_bench_binary():
    """Configure build/bench once, then let cmake rebuild core_bench if its sources changed."""
    if not (BENCH_BUILD / "CMakeCache.txt").exists():
        cmd = ["cmake", "-S", str(ROOT), "-B", str(BENCH_BUILD), "-DIBP_BUILD_MODULE=OFF",
               "-DIBP_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"]
        if shutil.which("ninja"):
            cmd += ["-G", "Ninja"]
        subprocess.run(cmd, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BENCH_BUILD), "--target", "core_bench"], check=True,
                   capture_output=True)
    return BENCH_BUILD / "core_bench"


def run_core_bench(binary, path):
    """The core's stage times (each the best of up to five runs in one process, as the
    total is timed), with its multiply-add counts and the dense loop's pace."""
    out = subprocess.run([str(binary), str(path), "--no-sweeps"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


# ---------------------------------------------------------------------------
# peers and the agreement check


def our_rows(result_path):
    """Our rows by ascending pivot, each scaled to leading coefficient 1:
    [(pivot, integrals array, coefficients array)]."""
    with np.load(result_path) as data:
        pivots, lengths, keys, vals = (data[k] for k in ("pivots", "lengths", "keys", "vals"))
    bounds = np.concatenate([[0], np.cumsum(lengths)])
    rows = []
    for i in reversed(range(len(pivots))):
        k, v = keys[bounds[i]:bounds[i + 1]], vals[bounds[i]:bounds[i + 1]]
        inv = pow(int(v[0]), P - 2, P)
        rows.append((int(pivots[i]), k, v * inv % P))
    return rows


def entry_positions(ptr, idx):
    """Row of every entry and column of every entry, integrals numbered in ascending order."""
    columns = np.unique(idx)
    return np.repeat(np.arange(len(ptr) - 1), np.diff(ptr)), np.searchsorted(columns, idx), columns


def run_flint(ptr, idx, val, ours):
    import flint

    rows, cols, columns = entry_positions(ptr, idx)
    n, m = len(ptr) - 1, len(columns)
    if n * m > FLINT_MAX_ENTRIES or n * m * min(n, m) > FLINT_MAX_WORK:
        return None, "skipped (dense %dx%d over cap)" % (n, m)
    dense = np.zeros(n * m, dtype=np.int64)
    dense[rows * m + cols] = val
    matrix = flint.nmod_mat(n, m, dense.tolist(), P)
    del dense
    start = time.perf_counter()
    reduced, rank = matrix.rref()
    seconds = time.perf_counter() - start
    theirs = np.fromiter(map(int, reduced.entries()), np.int64, n * m).reshape(n, m)[:rank]
    expected = np.zeros((len(ours), m), dtype=np.int64)
    for i, (_, k, v) in enumerate(ours):
        expected[i, np.searchsorted(columns, k)] = v
    return seconds, "agree" if rank == len(ours) and np.array_equal(theirs, expected) else "DIFFER"


class PeerTimeout(Exception):
    pass


def _alarm(signum, frame):
    raise PeerTimeout


def run_sympy(ptr, idx, val, ours):
    from sympy import GF
    from sympy.polys.matrices import DomainMatrix

    if len(idx) > SYMPY_MAX_NNZ:
        return None, "skipped (over %.0e nonzeros)" % SYMPY_MAX_NNZ
    rows, cols, columns = entry_positions(ptr, idx)
    K = GF(P)
    entries = {}
    for r, c, v in zip(rows.tolist(), cols.tolist(), val.tolist()):
        entries.setdefault(r, {})[c] = K(v)
    matrix = DomainMatrix(entries, (len(ptr) - 1, len(columns)), K)
    del entries
    previous = signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(SYMPY_TIME_LIMIT)
    try:
        start = time.perf_counter()
        reduced, pivots = matrix.rref()
        seconds = time.perf_counter() - start
    except PeerTimeout:
        return None, "timeout"
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    sparse = reduced.to_sparse().rep
    same = len(pivots) == len(ours)
    for i, (pivot, k, v) in enumerate(ours if same else []):
        row = sorted((c, int(x) % P) for c, x in sparse.get(i, {}).items())
        if (columns[pivots[i]] != pivot or not np.array_equal(columns[[c for c, _ in row]], k)
                or [x for _, x in row] != v.tolist()):
            same = False
            break
    return seconds, "agree" if same else "DIFFER"


# ---------------------------------------------------------------------------
# one system, the table


def measure(system, binary, tmp, with_peers=True):
    log = lambda msg: print("[%s] %s" % (system.name, msg), file=sys.stderr, flush=True)  # noqa: E731
    log("generating")
    ptr, idx, val = system.make()
    system_path, bin_path, result_path = tmp / "system.npz", tmp / "system.bin", tmp / "result.npz"
    np.savez(system_path, ptr=ptr, idx=idx, val=val)
    write_core_bench_input(bin_path, ptr, idx, val)
    log("%d equations, %d nonzeros; solve_ibps" % (len(ptr) - 1, len(idx)))
    solve = run_worker("solve", system_path, result_path)
    # Where the peak counter restarts, the solving process's own size before the
    # call is the baseline; otherwise a process that only builds the input gives it.
    build = None if solve["reset"] else run_worker("build", system_path, result_path)
    log("core_bench")
    core = run_core_bench(binary, bin_path)
    m = {"name": system.name, "equations": len(ptr) - 1, "unknowns": len(np.unique(idx)), "nnz": len(idx),
         "solve": solve, "build": build, "core": core, "peers": {}}
    if with_peers:
        ours = our_rows(result_path)
        for peer, run in (("flint", run_flint), ("sympy", run_sympy)):
            log("peer " + peer)
            m["peers"][peer] = run(ptr, idx, val, ours)
    return m


def fmt_s(t):
    return "%.3g" % t


def fmt_ratio(x):
    return "%.1fx" % x if x < 10 else "%.0fx" % x


def fmt_memory(size, flat, shown):
    if size is None or not shown:
        return "-"
    return "%.1f (%.2fx)" % (size / 2**20, size / flat)


def fmt_count(x):
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if x >= scale:
            return "%.3g%s" % (x / scale, unit)
    return str(int(x))


HEADER = ["system", "equations", "unknowns", "nonzeros", "total s", "µs/eq", "conversion s (share)",
          "elimination s (path)", "flint dense rref s (ours x faster)",
          "SymPy sparse rref s (ours x faster)", "native peak MB (/ flat): resident; core heap",
          "multiply-adds", "ns/multiply-add (dense loop)"]


def core_split(core):
    """(path, elimination seconds, multiply-adds) of the path solve_ibps takes: the direct
    reduced rows, or, when they run past their work budget, that attempt plus grouping,
    echelon form and back substitution."""
    if core["direct"] and core.get("fill"):
        block = "%dx%d" % (core["dense_rows"], core["dense_columns"]) if core["dense_rows"] else "none"
        return "fill, dense %s" % block, core["direct_s"], core["direct_mul_adds"]
    if core["direct"]:
        return "direct", core["direct_s"], core["direct_mul_adds"]
    seconds = core["direct_s"] + core["group_s"] + core["forward_s"] + core["backward_s"]
    return "echelon + back", seconds, core["direct_mul_adds"] + core["forward_mul_adds"] + core["backward_mul_adds"]


def row_of(m):
    total = min(m["solve"]["times"])
    core = m["core"]
    path, elim_s, mul_adds = core_split(core)
    conversion = max(total - elim_s, 0.0)
    ns = elim_s * 1e9 / mul_adds if mul_adds else float("nan")
    base_kib = m["solve"]["base_kib"] if m["build"] is None else m["build"]["peak_kib"]
    native = (m["solve"]["peak_kib"] - base_kib) * 1024 - m["solve"]["result_bytes"]
    flat = 8 * m["nnz"]
    peers = []
    for peer in ("flint", "sympy"):
        seconds, note = m["peers"].get(peer, (None, "not run"))
        if seconds is None:
            peers.append(note if note != "timeout" else
                         "> %d (> %s) timeout" % (SYMPY_TIME_LIMIT, fmt_ratio(SYMPY_TIME_LIMIT / total)))
        else:
            peers.append("%s (%s) %s" % (fmt_s(seconds), fmt_ratio(seconds / total), note))
    return [m["name"], str(m["equations"]), str(m["unknowns"]), str(m["nnz"]), fmt_s(total),
            "%.2f" % (total * 1e6 / m["equations"]), "%s (%.0f%%)" % (fmt_s(conversion), 100 * conversion / total),
            "%s (%s)" % (fmt_s(elim_s), path), *peers,
            "%s; %s" % (fmt_memory(native, flat, flat >= 2**20),
                        fmt_memory(core.get("direct_heap_peak"), flat, core["direct"])),
            fmt_count(mul_adds),
            "%.3g (%.2f, %s)" % (ns, core["dense_ns"], fmt_ratio(ns / core["dense_ns"]))]


def markdown(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "|".join(["---"] * len(HEADER)) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def stale_module_note():
    import ibp_solver_num

    built = Path(ibp_solver_num.__file__).stat().st_mtime
    sources = [p for d in ("src/core", "src/module") for p in (ROOT / d).iterdir()]
    if any(p.stat().st_mtime > built for p in sources):
        return ("WARNING: the installed module is older than the sources in src/; core_bench "
                "times the current sources, so the split may not match the total (reinstall with "
                "`python3 -m pip install .`).")
    return None


def machine_line():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"model name\s*:\s*(.*)", f.read()).group(1).strip()
    except (OSError, AttributeError):
        pass
    versions = []
    for name in ("numpy", "flint", "sympy"):
        try:
            versions.append("%s %s" % (name, __import__(name).__version__))
        except ImportError:
            versions.append("%s missing" % name)
    return "Machine: %s, %d cores; Python %s, %s." % (cpu or platform.machine(), os.cpu_count(),
                                                    platform.python_version(), ", ".join(versions))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--large", action="store_true",
                        help="add the biggest systems (double box r=5 s=2, banded 10^6, random 4k)")
    parser.add_argument("--only", metavar="NAME", help="run this one system (see --list)")
    parser.add_argument("--list", action="store_true", help="list the systems and exit")
    parser.add_argument("--no-peers", action="store_true", help="measure only this module")
    parser.add_argument("--arrays", action="store_true",
                        help="compare ibpkit.solve on arrays with solve_ibps on dicts (double boxes; "
                             "see benchmarks/arrays.py) instead of the peers")
    parser.add_argument("--fill", action="store_true",
                        help="time ibpkit.solve modulo 1000003 and 2**63 - 25 on the systems that fill "
                             "in, and one IBP system, instead of the peers")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--fill-worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.arrays:
        import arrays

        print("Command: `%s`" % " ".join(["python3"] + [shlex.quote(a) for a in sys.argv]))
        print()
        print(machine_line())
        print()
        print(arrays.table(large=args.large, only=args.only))
        print()
        print("- " + " ".join(arrays.__doc__.strip().split("\n\n", 1)[1].split()))
        return
    if args.worker:
        return worker(*args.worker)
    if args.fill_worker:
        return fill_worker(*args.fill_worker)
    if args.fill:
        names = [args.only] if args.only else FILL_SYSTEMS + (FILL_LARGE if args.large else [])
        chosen = [s for s in SYSTEMS if s.name in names]
        print("Command: `%s`" % " ".join(["python3"] + [shlex.quote(a) for a in sys.argv]))
        print()
        print(machine_line())
        print()
        print(fill_table(chosen))
        print()
        print("- solve s: wall time of `ibpkit.solve(system, prime)` in a fresh process, best of up to 3 "
              "runs while they take under 10 s together, with the CPU time of that run; peak MB: peak "
              "resident size during the calls less the size before them (input built); path: what "
              "core_bench reports for the module's field (direct, or fill with its dense block).")
        return
    if args.list:
        for system in SYSTEMS:
            print(system.name + ("  (--large)" if system.large else ""))
        return
    if args.only:
        chosen = [s for s in SYSTEMS if s.name == args.only]
        if not chosen:
            parser.error("unknown system %r; known: %s" % (args.only, ", ".join(s.name for s in SYSTEMS)))
    else:
        chosen = [s for s in SYSTEMS if args.large or not s.large]

    binary = core_bench_binary()
    results = []
    with tempfile.TemporaryDirectory(prefix="ibp_bench_") as tmp:
        for system in chosen:
            results.append(measure(system, binary, Path(tmp), with_peers=not args.no_peers))

    reset = all(m["solve"]["reset"] for m in results)
    command = " ".join(["python3"] + [shlex.quote(a) for a in sys.argv])
    print("Command: `%s`" % command)
    print()
    print(machine_line())
    print()
    print(markdown([row_of(m) for m in results]))
    print()
    notes = [
        "total: `solve_ibps(eqs, False)` from Python in a fresh process, best of up to 5 runs "
        "while they take under 3 s together (one run for big systems); µs/eq = total / equations.",
        "split: core_bench (C++ driver of the same core, fresh build of the current sources) "
        "times the elimination on the path solve_ibps takes: direct (pivot rows kept fully "
        "reduced) or, when that runs past its work budget, the abandoned attempt plus echelon "
        "form and back substitution, timed as the total is (best of up to 5 runs in one "
        "process while they take under 3 s together); conversion = total - elimination, i.e. "
        "reading the dicts and building the result (timing noise can make it read 0).",
        "peers: only their rref call is timed (building their matrices is not); the ratio is "
        "peer time / our total. flint is skipped when the dense matrix has more than %.0e entries "
        "or `rows * cols * min(rows, cols)` > %.0e; SymPy is skipped above %.0e nonzeros and stopped "
        "after %d s. agree = same pivot columns and the same rows scaled to leading coefficient 1 "
        "(integrals as columns in ascending order)."
        % (FLINT_MAX_ENTRIES, FLINT_MAX_WORK, SYMPY_MAX_NNZ, SYMPY_TIME_LIMIT),
        "native peak: peak resident size (VmHWM) of a fresh process during its solve_ibps calls, "
        + ("minus its resident size just before them (the input built, the C heap's free memory "
           "released, the peak counter restarted), " if reset else
           "minus that of a fresh process that only builds the input (the peak counter could not "
           "be restarted, so both peaks include building the input), ")
        + "minus the size of the returned rows (sys.getsizeof of the list, tuples, dicts and ints, "
        "in 16-byte units); "
        + "/ flat = that memory divided by 8 bytes per nonzero, shown from 1 MB of flat pairs on "
        "(below that, page and allocator granularity dominate). The resident figure is a lower "
        "bound: memory the call frees before building its result is hidden under the result, and "
        "memory Python's allocator already holds is reused unseen. core heap: the exact peak of "
        "the bytes core_bench holds through operator new on the direct path, from reading the "
        "system in field form (counted) to the finished result rows (glibc; shown when "
        "solve_ibps takes the direct path, for every size: on systems under 1 MB of flat pairs "
        "its first blocks of row buffers and holder entries, a few dozen KB, weigh in).",
        "multiply-adds: field multiply-adds counted by the core on that path; ns per "
        "multiply-add = elimination time / multiply-adds, next to a dense modular "
        "multiply-add loop timed by core_bench in the same run, and their ratio.",
    ]
    stale = stale_module_note()
    if stale:
        notes.append(stale)
    for note in notes:
        print("- " + note)


if __name__ == "__main__":
    main()
