"""Stand-in: tidewire.libs.spindle, the REST connection of one device."""
