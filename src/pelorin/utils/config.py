"""Stand-in: pelorin.utils.config, the package's run configuration object `Config`."""


class Config(dict):
    """Run configuration: a dictionary whose keys can also be read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None
