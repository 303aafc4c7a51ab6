"""Stand-in: olvane.cli, the framework's command-line core and command classes."""
