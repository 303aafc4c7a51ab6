"""Stand-in: olvane.caseloom.exceptions, the test engine's exceptions."""


class DatafileError(Exception):
    """A datafile could not be loaded."""
