"""Reduced points of a reconstruction, kept on disk as they arrive so that an interrupted run resumes.

The file holds one JSON object per line.  The first names the run's
settings (family, seeds, targets, random seed, ...); a file of other
settings is refused, so its points are never taken for another run's.
Every later line is one reduced point:

    {"prime": P, "direct": false, "point": {"d": .., "s": .., ..},
     "masters": [..], "targets": [..], "row": [c, ..], "sum": "sha256 hex"}

with "sum" the SHA-256 of the other fields as canonical JSON.  A line whose
sum does not match, or that is not such an object, is damaged: it is
reported, never trusted, and its point is reduced again.  A last line
without its newline is an interrupted write and is cut off.  While a run
writes the file it holds an exclusive lock on it.
"""

from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Sequence
from typing import Any

from ._output import lock_exclusive


class PointStoreError(RuntimeError):
    """The points file belongs to another run, is busy, or cannot be written."""


def _digest(body):
    text = json.dumps(body, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _key(prime, direct, point):
    return (prime, bool(direct), tuple(sorted(point.items())))


class PointStore:
    """The reduced points of one run in the file at `path`: get() answers
    from the file, add() appends to it and flushes."""

    def __init__(self, path: str | os.PathLike[str], settings: dict[str, Any]) -> None:
        self.path = path
        self.settings = settings
        self.damaged: list[str] = []
        # {(prime, direct, point): (masters, targets, row)}
        self.records: dict[tuple[int, bool, tuple[tuple[str, int], ...]],
                           tuple[list[str], list[str], list[int]]] = {}
        try:
            self.file = open(path, "a+b")
        except OSError as exc:
            raise PointStoreError("cannot open the points file %s: %s" % (path, exc)) from None
        try:
            self._lock()
            self._read()
        except BaseException:
            self.file.close()
            raise

    def _lock(self) -> None:
        if not lock_exclusive(self.file):
            raise PointStoreError("%s: another reconstruction holds this points file"
                                  % self.path)

    def _read(self):
        self.file.seek(0)
        data = self.file.read()
        cut = data.rfind(b"\n") + 1
        if cut != len(data):
            self.file.truncate(cut)
        lines = data[:cut].splitlines()
        if not lines:
            self._write({"settings": self.settings})
            return
        try:
            header = json.loads(lines[0])
            settings = header["settings"]
        except (ValueError, TypeError, KeyError):
            raise PointStoreError("%s, line 1: not the settings of a reconstruction's points"
                                  % self.path) from None
        if settings != self.settings:
            raise PointStoreError("%s holds the points of another run (%s); this run is %s: "
                                  "choose another points file"
                                  % (self.path, json.dumps(settings), json.dumps(self.settings)))
        for number, line in enumerate(lines[1:], 2):
            record = self._record(line)
            if record is None:
                self.damaged.append("%s, line %d: damaged point record: ignored, its point is "
                                    "reduced again" % (self.path, number))
                continue
            key = _key(record["prime"], record["direct"], record["point"])
            self.records[key] = (record["masters"], record["targets"], record["row"])

    @staticmethod
    def _record(line):
        """The record of a line, or None when it is damaged."""
        try:
            record = json.loads(line)
            body = {k: record[k] for k in ("prime", "direct", "point", "masters", "targets", "row")}
            if record.get("sum") != _digest(body) or set(record) != set(body) | {"sum"}:
                return None
            if not (isinstance(body["point"], dict) and isinstance(body["row"], list)):
                return None
        except (ValueError, TypeError, KeyError, AttributeError):
            return None
        return body

    def _write(self, obj):
        try:
            self.file.write((json.dumps(obj, separators=(",", ":")) + "\n").encode("utf-8"))
            self.file.flush()
        except OSError as exc:
            raise PointStoreError("cannot write the points file %s: %s" % (self.path, exc)) from None

    def __len__(self) -> int:
        return len(self.records)

    def get(self, prime: int, direct: bool, point: dict[str, int]
            ) -> tuple[list[str], list[str], list[int]] | None:
        """(masters, targets, row) of the point, or None if not kept."""
        return self.records.get(_key(prime, direct, point))

    def add(self, prime: int, direct: bool, point: dict[str, int], masters: Sequence[str],
            targets: Sequence[str], row: Sequence[int]) -> None:
        body: dict[str, Any] = {"prime": prime, "direct": bool(direct), "point": dict(point),
                                "masters": list(masters), "targets": list(targets), "row": list(row)}
        self._write(dict(body, sum=_digest(body)))
        self.records[_key(prime, direct, point)] = (body["masters"], body["targets"], body["row"])

    def close(self) -> None:
        try:
            os.fsync(self.file.fileno())
        except OSError:
            pass
        self.file.close()


def run_seed(path: str | os.PathLike[str] | None, seed: int | None = None) -> int:
    """The random seed of a run that keeps its points in the file at `path`
    (None for no file): `seed` when given, else the one the file's settings
    name, else a fresh one."""
    if seed is not None:
        return seed
    kept = stored_settings(path) if path is not None else None
    if isinstance(kept, dict) and "seed" in kept:
        return kept["seed"]
    return int.from_bytes(os.urandom(8), "big")


def stored_settings(path: str | os.PathLike[str]) -> Any:
    """The settings the points file at `path` was made with, or None when
    there is no such file (or it is empty)."""
    try:
        with open(path, "rb") as f:
            first = f.readline()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise PointStoreError("cannot read the points file %s: %s" % (path, exc)) from None
    if not first.strip():
        return None
    try:
        return json.loads(first)["settings"]
    except (ValueError, TypeError, KeyError):
        raise PointStoreError("%s, line 1: not the settings of a reconstruction's points"
                              % path) from None
