"""pelorin.cli.commands package."""
