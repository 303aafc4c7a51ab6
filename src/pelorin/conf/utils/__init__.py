"""pelorin.conf.utils package."""
