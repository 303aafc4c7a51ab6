"""pelorin.conf.base package."""
