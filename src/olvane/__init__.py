"""olvane package."""
