"""pelorin.libs package."""
