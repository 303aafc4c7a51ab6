"""pelorin.ops.base package."""
