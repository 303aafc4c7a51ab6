"""Parsers of devices managed by the vexlo network controller: their data read over REST."""
