"""pelorin.abstract package."""
