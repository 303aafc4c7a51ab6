"""Stand-in: wirelet.eal, the expect layer of the connection library."""
