"""wirelet package."""
