"""Sample clean-stage library: stages that bring a device to a known state before a run."""
