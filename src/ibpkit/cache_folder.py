"""The cache folder: what ibpkit derives once per machine, kept between processes.

A family's SymPy derivation (its shift rules and zero sectors) and the check
of a family file take about a second each time a process starts; both
depend only on the family's definition. They are kept here, one file per
definition, named by a hash of it, and read back by the next process.

The folder is $IBPKIT_CACHE, else ibpkit/ in $XDG_CACHE_HOME (default
~/.cache); generated systems (ibpkit.cache) are kept in its systems/
folder. IBPKIT_CACHE=off keeps nothing on disk. A file that cannot be
read, is damaged, was written for another definition or by another
version of this format or of SymPy, or that another user owns or may
write, is ignored and made again: the cache
only ever saves time, and a write that fails only costs the next process
that time again.
"""

from __future__ import annotations

import hashlib
import os
import pickle
from importlib import metadata
from pathlib import Path
from typing import Any

from . import _output

#: bump when what is kept changes, so that old files are made again
FORMAT = 3


def cache_root() -> Path | None:
    """The cache folder, or None when IBPKIT_CACHE is "off"."""
    env = os.environ.get("IBPKIT_CACHE")
    if env == "off":
        return None
    if env:
        return Path(env)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "ibpkit"


def _path(kind: str, key: str, suffix: str) -> Path | None:
    root = cache_root()
    if root is None:
        return None
    digest = hashlib.sha256(key.encode()).hexdigest()[:32]
    return root / "derived" / ("%s-%s%s" % (kind, digest, suffix))


def _stamp(kind: str, key: str) -> dict:
    """What a kept file must have been written for: this format, this
    SymPy (its pickled expressions are its own, and the numbers were
    derived with it), the kind and the whole key."""
    return {"format": FORMAT, "sympy": metadata.version("sympy"), "kind": kind, "key": key}


def load_derived(kind: str, key: str) -> Any:
    """The value kept for (kind, key), or None."""
    path = _path(kind, key, ".pickle")
    if path is None or not path.is_file():
        return None
    try:
        with open(path, "rb") as f:
            # Unpickling runs code that the file names: only a file that this
            # user owns and nobody else may write is read.
            info = os.fstat(f.fileno())
            if info.st_uid != os.getuid() or info.st_mode & 0o022:
                return None
            stamp, value = pickle.load(f)
    except Exception:   # a damaged or foreign file is made again, never trusted
        return None
    return value if stamp == _stamp(kind, key) else None


def store_derived(kind: str, key: str, value: object) -> None:
    """Keeps value for (kind, key); a failed write keeps nothing."""
    path = _path(kind, key, ".pickle")
    if path is None:
        return
    keep(path, pickle.dumps((_stamp(kind, key), value), protocol=pickle.HIGHEST_PROTOCOL))


def keep(path: Path, data: bytes) -> None:
    """Writes `data` to `path` in the cache folder through the checked
    writes, readable by this user alone; a failed write keeps nothing."""
    try:
        path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        with _output.replacing([path]) as (tmp,):
            tmp.write(data)
        os.chmod(path, 0o600)
    except OSError:
        pass
