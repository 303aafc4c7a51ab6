"""Stand-in: pelorin.harness.exceptions, the harness's exceptions."""


class PelorinTgnError(Exception):
    """A traffic-generator step or a traffic file failed."""
