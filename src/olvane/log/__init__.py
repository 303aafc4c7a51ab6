"""Stand-in: olvane.log, the framework's logging facilities."""
