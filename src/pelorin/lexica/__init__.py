"""pelorin.lexica package."""
