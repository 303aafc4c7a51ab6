"""SDK plug-in library: triggers that shut a resource and restore it."""
