"""SDK plug-in library: sample triggers for the sample operating systems."""
