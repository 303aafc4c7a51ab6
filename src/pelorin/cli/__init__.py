"""pelorin.cli package."""
