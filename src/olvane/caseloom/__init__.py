"""Stand-in: olvane.caseloom, the framework's test engine (only what the system relies on)."""
