"""The error a reconstruction raises when its formulas cannot be found or fail their check."""


class ReconstructionError(RuntimeError):
    """The formulas could not be found, or they disagree with a direct reduction."""


class CheckFailed(ReconstructionError):
    """Formulas that differ from a direct reduction at a check point."""
