"""The command-line options that several commands share."""

from __future__ import annotations

import argparse
import io
import os
from typing import TextIO

from .. import family_file
from ..cluster import DEFAULT_WORKERS
from ..families import FAMILIES
from ..primes import DEFAULT_PRIME, check_prime
from ..targets import split_items


def family_argument(text: str) -> str:
    """argparse type of a family: a shipped family's name or a family file's
    path (read later, so that its faults are one-line errors); a usage error
    for anything else."""
    if text in FAMILIES or family_file.looks_like_file(text) or os.path.exists(text):
        return text
    raise argparse.ArgumentTypeError("invalid choice: %r (choose from %s, or give the path of a "
                                     "family file)" % (text, ", ".join(FAMILIES)))


def add_family_argument(parser: argparse.ArgumentParser) -> None:
    """The FAMILY argument: a shipped family or a family file."""
    parser.add_argument("family", metavar="FAMILY", type=family_argument,
                        help="a shipped family (%s) or the path of a family file (.yaml, .json)"
                             % ", ".join(FAMILIES))


def prime_argument(text: str) -> int:
    """argparse type of --prime: a checked prime, or a usage error naming
    what is wrong (argparse then exits with code 2)."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not an integer" % text) from None
    try:
        return check_prime(value)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_prime_argument(parser: argparse.ArgumentParser) -> None:
    """The --prime option of the commands and the example scripts."""
    parser.add_argument("--prime", type=prime_argument, default=DEFAULT_PRIME, metavar="P",
                        help="reduce modulo the prime P, 2 < P < 2**63 (default %d)" % DEFAULT_PRIME)


def add_system_arguments(parser: argparse.ArgumentParser) -> None:
    """The command-line options that choose a family's system: the family and the
    seed bounds --r and --s, and --symmetries."""
    add_family_argument(parser)
    parser.add_argument("--r", type=int, default=1, help="largest total number of dots (default 1)")
    parser.add_argument("--s", type=int, default=2, help="largest total numerator power (default 2)")
    parser.add_argument("--symmetries", action="store_true",
                        help="add the relations of the family's symmetries: those its file "
                             "writes, else those found between its sectors")
    parser.add_argument("--force", action="store_true",
                        help="generate the system even where its estimated memory exceeds what "
                             "the machine has available (by default such a job is refused up front)")


def add_scheduler_arguments(parser: argparse.ArgumentParser) -> None:
    """--scheduler and --workers: where the points are reduced."""
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a Dask scheduler, or 'serial' for one process (default: "
                             "worker processes forked from this one, or serial for a job too small "
                             "to gain from them)")
    parser.add_argument("--workers", type=int, default=None,
                        help="worker processes on this machine (default %d); giving it asks for "
                             "them whatever the job's size" % DEFAULT_WORKERS)


def add_learning_arguments(parser: argparse.ArgumentParser) -> None:
    """--full and --learned FILE: whether only the equations the targets need
    are solved, and where what was learned about them is kept."""
    parser.add_argument("--full", action="store_true",
                        help="solve every point's whole system (default: learn at one point which "
                             "equations the targets need and solve only those)")
    parser.add_argument("--learned", metavar="FILE",
                        help="read what was learned from FILE (a .npz) if it exists, else learn and "
                             "write it there, for later runs of the same settings")


def input_files(args: argparse.Namespace) -> list[str]:
    """The files a command reads that none of its outputs may replace: the
    family file (a shipped family's name is no file) and the @FILE lists of
    its --targets."""
    paths = [args.family] if os.path.isfile(args.family) else []
    targets = getattr(args, "targets", None)
    if isinstance(targets, str):
        paths += [item[1:] for item in split_items(targets) if item.startswith("@")]
    return paths


def output_files(args: argparse.Namespace, *paths: str | None) -> list[str]:
    """The outputs among `paths` (None for one not asked for) and the
    --learned file when it is to be written, not read: checked up front
    (_output.check_targets) so that none is found unwritable after the work."""
    out = [p for p in paths if p]
    learned = getattr(args, "learned", None)
    # an existing learned file is read, not written; one that is an input
    # (the family file) is refused as an output would be
    if learned and (not os.path.exists(learned)
                    or any(os.path.samefile(learned, p) for p in input_files(args))):
        out.append(learned)
    return out


class _Silent(io.StringIO):
    """A text stream that keeps nothing."""

    def write(self, text):
        return len(text)


def silent() -> TextIO:
    """A text stream that keeps nothing: where --quiet sends what a command
    would say about its work."""
    return _Silent()
