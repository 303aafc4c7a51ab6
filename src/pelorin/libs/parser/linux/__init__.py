"""Parsers of commands run on a linux machine."""
