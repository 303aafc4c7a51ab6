"""Stand-in: olvane.contrib, the framework's contributed plug-ins (topology loaders)."""
