"""pelorin.truthkit package."""
