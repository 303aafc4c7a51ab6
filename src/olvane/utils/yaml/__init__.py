"""Stand-in: olvane.utils.yaml, the framework's YAML loading."""
