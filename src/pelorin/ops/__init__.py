"""pelorin.ops package."""
