"""pelorin.json package."""
