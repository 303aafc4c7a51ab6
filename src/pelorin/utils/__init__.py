"""pelorin.utils package."""
