"""pelorin.harness.datafile package."""
