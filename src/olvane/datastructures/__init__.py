"""Stand-in: olvane.datastructures, the framework's data structures."""
