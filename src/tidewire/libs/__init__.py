"""Stand-in: tidewire.libs, the REST connector's implementations."""
