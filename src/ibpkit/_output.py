"""Checked writes: an output file is complete in its place, or an error says why and nothing changed.

Every file is written to a temporary file in its target folder, flushed to
the disk and then renamed into place, so that a reader never sees half of
it and a failed write (a full disk, a folder that cannot be written) leaves
the old file, if any, as it was. The temporary files are made before the
work that fills them, so that a target that cannot be written is refused up
front, not after a long computation.
"""

import contextlib
import os
import typing
from typing import Any

try:
    import fcntl
except ImportError:    # no advisory locks here: every lock is granted
    fcntl = None  # type: ignore[assignment]
import pathlib
import tempfile

__all__ = ["WriteError", "check_targets", "lock_exclusive", "replacing", "write_text"]


class WriteError(OSError):
    """An output that cannot be written, with the path and the reason."""


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def check_targets(paths, inputs=()):
    """Refuses (WriteError) each of `paths` that is a folder, an existing
    thing other than a regular file (a device such as /dev/full, a pipe),
    in a folder that does not exist or cannot be written, an existing file
    that cannot be appended to, one of `inputs`, or named twice.

    Every output is written through a temporary file in its folder, so a
    file is made there and removed again: what would fail at the end of a
    long job fails here, before it."""
    paths = [pathlib.Path(p) for p in paths]
    for k, path in enumerate(paths):
        if path.is_dir():
            raise WriteError("cannot write %s: it is a folder" % path)
        if path.exists() and not path.is_file():
            raise WriteError("cannot write %s: it is not a regular file" % path)
        folder = path.parent
        if not folder.is_dir():
            raise WriteError("cannot write %s: the folder %s does not exist" % (path, folder))
        for source in inputs:
            if _same_file(path, source):
                raise WriteError("cannot write %s: it is the input; give another output path" % path)
        if any(_same_file(path, other) for other in paths[:k]):
            raise WriteError("cannot write %s twice in one command" % path)
        _probe(path)


def _probe(path):
    """WriteError unless a file can be made in the folder of `path` and,
    where `path` exists, opened for appending (records and points files
    grow in place)."""
    try:
        fd, name = tempfile.mkstemp(dir=path.parent, prefix=".%s." % path.name, suffix=".probe")
        os.close(fd)
        os.unlink(name)
        if path.exists():
            with open(path, "ab"):
                pass
    except OSError as exc:
        raise WriteError("cannot write %s: %s" % (path, exc.strerror or exc)) from None


class _Temporary:
    """A temporary file beside `path`, written in binary through write(),
    which raises WriteError naming `path` when a write fails."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        try:
            fd, name = tempfile.mkstemp(dir=self.path.parent, prefix=".%s." % self.path.name,
                                        suffix=".part")
        except OSError as exc:
            raise self.error(exc) from exc
        self.name = name
        self.file = os.fdopen(fd, "wb")

    def error(self, exc):
        return WriteError("cannot write %s: %s" % (self.path, exc.strerror or exc))

    def _checked(self, call, *args):
        try:
            return call(*args)
        except OSError as exc:
            raise self.error(exc) from exc

    def write(self, data):
        return self._checked(self.file.write, data)

    def flush(self):
        pass  # finish() flushes once the file is complete

    # What zip archives (np.savez) and other writers also use. No fileno():
    # a writer that found one would write past these checks.
    def tell(self):
        return self._checked(self.file.tell)

    def seek(self, offset, whence=os.SEEK_SET):
        return self._checked(self.file.seek, offset, whence)

    def read(self, size=-1):
        return self._checked(self.file.read, size)

    def seekable(self):
        return self.file.seekable()

    def finish(self):
        """Flushes the file to the disk, where every write error shows, and
        renames it into place."""
        try:
            self.file.flush()
            os.fsync(self.file.fileno())
            # What a plain open() would give the file (mkstemp makes it private).
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(self.file.fileno(), 0o666 & ~mask)
            self.file.close()
        except OSError as exc:
            raise self.error(exc) from exc

    def commit(self):
        try:
            os.replace(self.name, self.path)
        except OSError as exc:
            raise self.error(exc) from exc

    def discard(self):
        with contextlib.suppress(OSError):
            self.file.close()
        with contextlib.suppress(OSError):
            os.unlink(self.name)


@contextlib.contextmanager
def replacing(paths, inputs=()):
    """Binary file objects (with write()), one for each of `paths`, that
    become those files when the block ends without an exception: all of
    them, or none when a write fails.

    The targets are checked (check_targets) and their temporary files made
    on entry. A write that fails, in the block or when the files are
    flushed to the disk, raises WriteError naming the file; any exception
    removes the temporary files and leaves the targets as they were.
    """
    check_targets(paths, inputs)
    made = []
    try:
        for path in paths:
            made.append(_Temporary(path))
        yield made
        for t in made:
            t.finish()
        for t in made:
            t.commit()
    except BaseException:
        for t in made:
            t.discard()
        raise


def write_text(path, text, inputs=()):
    """Writes the string `text` to `path` (UTF-8) as replacing() does."""
    with replacing([path], inputs) as (f,):
        f.write(text.encode("utf-8"))


def lock_exclusive(f: typing.IO[Any]) -> bool:
    """Takes the exclusive lock of the open file `f` at once: False where
    another process holds it. The lock goes with the file's closing (or the
    process's end), so a file that a running job appends to is not
    appended to by a second one."""
    if fcntl is None:
        return True
    try:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True
