"""Stand-in: wirelet.core, the connection library's core package."""
