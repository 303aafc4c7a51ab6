"""Stand-in: olvane.connections, connection helpers of the framework (connection pools)."""
