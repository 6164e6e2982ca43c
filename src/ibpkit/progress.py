"""Progress lines on standard error, for the solve, the scan and the reconstruction."""

from __future__ import annotations

import sys
import threading
import time
from typing import TextIO


class Line:
    """One progress line on `stream` (default stderr) while `enabled`:
    rewritten in place on a terminal, otherwise a plain line at most every
    `interval` seconds."""

    def __init__(self, stream: TextIO | None = None, enabled: bool = True,
                 interval: float = 5.0) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.enabled = enabled
        self.tty = enabled and hasattr(self.stream, "isatty") and self.stream.isatty()
        self.interval = 0.1 if self.tty else interval
        self.start = time.monotonic()
        self.shown: float | None = None

    def due(self, force: bool = False) -> bool:
        """Whether to show the line now (and note that it is shown)."""
        if not self.enabled:
            return False
        now = time.monotonic()
        if not force and self.shown is not None and now - self.shown < self.interval:
            return False
        self.shown = now
        return True

    def write(self, text: str) -> None:
        write_progress(self.stream, self.tty, text)

    def close(self) -> None:
        if self.enabled and self.tty:
            self.stream.write("\n")
            self.stream.flush()


class Progress(Line):
    """The scan's line over its points: done, failed, the rate and the time
    left."""

    def __init__(self, total: int, resumed: int, stream: TextIO | None = None,
                 enabled: bool = True, interval: float = 5.0) -> None:
        super().__init__(stream, enabled, interval)
        self.total, self.done, self.fresh = total, resumed, 0
        self.failed = 0
        # The rate is counted from the first point's arrival: before it lie
        # the start of the workers and their first generation, which the
        # points after it do not pay again.
        self.first: float | None = None
        self.show(force=True)

    def step(self, ok: bool = True) -> None:
        if ok and self.first is None:
            self.first = time.monotonic()
        self.done += ok
        self.fresh += ok
        self.failed += not ok
        self.show(force=self.done + self.failed == self.total)

    def rate(self) -> float:
        """Points per minute since the first point arrived (0 until two have)."""
        if self.first is None or self.fresh < 2:
            return 0.0
        elapsed = time.monotonic() - self.first
        return 60.0 * (self.fresh - 1) / elapsed if elapsed > 0 else 0.0

    def show(self, force: bool = False) -> None:
        if not self.due(force):
            return
        rate = self.rate()
        left = self.total - self.done - self.failed
        eta = " eta %s" % _duration(60.0 * left / rate) if rate > 0 and left else ""
        fail = " %d failed" % self.failed if self.failed else ""
        self.write("points %d/%d %s%s %.1f/min%s" % (
            self.done, self.total, progress_bar(self.done, self.total), fail, rate, eta))


class StageProgress(Line):
    """The reconstruction's line: its stage, the points of the current
    request, and all the points reduced so far (and read back from a
    points file) with their rate."""

    def show(self, stage: str, done: int, total: int, points: int,
             force: bool = False, kept: int = 0) -> None:
        if done == 0 and not self.tty:
            return
        if not self.due(force):
            return
        elapsed = time.monotonic() - self.start
        rate = 60.0 * points / elapsed if elapsed > 0 else 0.0
        read = ", %d read back" % kept if kept else ""
        self.write("%s: points %d/%d %s %d in all%s, %.1f/min" % (
            stage, done, total, progress_bar(done, total), points, read, rate))

    def say(self, text: str) -> None:
        """One line of its own, between the progress lines."""
        if not self.enabled:
            return
        if self.tty:
            self.stream.write("\n")
        self.stream.write(text + "\n")
        self.stream.flush()
        self.shown = None


def progress_bar(done: int, total: int, width: int = 24) -> str:
    """"[#####.....]": the share done of a total, in `width` characters."""
    fill = width * done // total if total else width
    return "[%s%s]" % ("#" * fill, "." * (width - fill))


def write_progress(stream: TextIO, tty: bool, text: str) -> None:
    """Shows a progress line: rewritten in place on a terminal, else a line."""
    stream.write(("\r" + text.ljust(78)) if tty else text + "\n")
    stream.flush()


def _duration(seconds):
    seconds = int(seconds + 0.5)
    if seconds < 60:
        return "%ds" % seconds
    if seconds < 3600:
        return "%dm%02ds" % divmod(seconds, 60)
    return "%dh%02dm" % (seconds // 3600, seconds % 3600 // 60)


def elapsed_line(stream: TextIO, label: str, stop: threading.Event, every: float = 0.5,
                 after: float = 1.0) -> None:
    """Writes "\r<label> <seconds> s" to `stream` every `every` seconds once
    `after` seconds have passed, until `stop` is set; ends the line if it
    wrote anything."""
    start = time.monotonic()
    wrote = False
    while not stop.wait(every if wrote else after):
        stream.write("\r%s %.1f s" % (label, time.monotonic() - start))
        stream.flush()
        wrote = True
    if wrote:
        stream.write("\r%s done in %.1f s\n" % (label, time.monotonic() - start))
        stream.flush()
