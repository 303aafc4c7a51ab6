"""SDK plug-in library: trigger templates and placeholders."""
