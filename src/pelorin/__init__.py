"""pelorin package."""
