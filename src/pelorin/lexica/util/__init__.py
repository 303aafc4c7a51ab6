"""pelorin.lexica.util package."""
