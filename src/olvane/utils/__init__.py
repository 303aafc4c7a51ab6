"""Stand-in: olvane.utils, the framework's utilities."""
