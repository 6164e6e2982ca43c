"""The cache folder of generated systems: a system is built once and read back after."""

from __future__ import annotations

import hashlib
import io
import json
from pathlib import Path

import numpy as np

from .cache_folder import cache_root, keep
from .families import Family, get_family
from .points import ExactPoint, make_point
from .primes import DEFAULT_PRIME
from .systems import LaportaSystem, build_system

#: bump when the generated systems change, so that cached files are rebuilt
FORMAT_VERSION = 1


def cache_dir() -> Path | None:
    """Folder of cached systems: systems/ in the cache folder
    (cache_folder.cache_root), or None when it is off."""
    root = cache_root()
    return None if root is None else root / "systems"


_ARRAYS = ("integrals", "ptr", "idx", "val", "seeds", "eq_seed", "eq_kind")


def load_system(family: Family | str, r: int, s: int, point: int | ExactPoint = 1, symmetries: bool = False,
                cache: bool = False, prime: int = DEFAULT_PRIME) -> LaportaSystem:
    """build_system, reading and writing the cache folder when cache is true."""
    if isinstance(family, str):
        family = get_family(family)
    folder = cache_dir() if cache else None
    if folder is None:
        return build_system(family, r, s, point, symmetries, prime=prime)
    values = make_point(family, point, prime)
    tag = hashlib.sha1(json.dumps([FORMAT_VERSION, family.key(), r, s,
                                   sorted(values.items()), bool(symmetries), prime]).encode()).hexdigest()[:16]
    path = folder / ("%s_r%d_s%d_%s.npz" % (family.name, r, s, tag))
    if path.exists():
        with np.load(path) as data:
            arrays = {k: data[k] for k in _ARRAYS}
        return LaportaSystem(family=family, r=r, s=s, point=values,
                             symmetries=bool(symmetries), prime=prime, **arrays)
    system = build_system(family, r, s, values, symmetries, prime=prime)
    buffer = io.BytesIO()
    np.savez(buffer, **{k: getattr(system, k) for k in _ARRAYS})
    keep(path, buffer.getvalue())
    return system


def generate(family: Family | str, r: int, s: int, point: int | ExactPoint = 1, symmetries: bool = False,
             cache: bool = False, prime: int = DEFAULT_PRIME) -> tuple[list[dict[int, int]], LaportaSystem]:
    """(equations as a list of dicts, LaportaSystem) for the solver."""
    system = load_system(family, r, s, point, symmetries, cache, prime)
    return system.equations(), system
