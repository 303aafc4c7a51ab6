"""pelorin.harness package."""
