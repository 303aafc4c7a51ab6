"""pelorin.conf package."""
