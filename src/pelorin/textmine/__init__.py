"""pelorin.textmine package."""
