import pathlib
import sys

# The example generators live in examples/ as plain scripts; make them importable.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
