"""SDK helper libraries reached through the abstraction lookup of a device."""
