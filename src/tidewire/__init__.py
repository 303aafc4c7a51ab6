"""tidewire package."""
