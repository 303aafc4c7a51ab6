"""Parsers of the moraine network operating system."""
