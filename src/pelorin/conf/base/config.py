"""Stand-in: pelorin.conf.base.config, configuration objects whose text form is configuration text."""

__all__ = ("Config", "CliConfig")


class Config(object):
    """A piece of device configuration for one device (or none)."""

    def __init__(self, device=None, unconfig=False):
        self.device = device
        self.unconfig = unconfig


class CliConfig(Config):
    """Command-line configuration: its text form is one command per line.

    `cli_config` is a text, or an iterable of lines that is joined with newlines."""

    def __init__(self, device=None, unconfig=False, cli_config="", fkwargs=None, **kwargs):
        super().__init__(device=device, unconfig=unconfig)
        if cli_config is None:
            cli_config = ""
        if not isinstance(cli_config, str):
            cli_config = "\n".join(str(line) for line in cli_config)
        self.cli_config = cli_config
        self.fkwargs = dict(fkwargs or {}, **kwargs)

    def __str__(self):
        return self.cli_config

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.cli_config)

    def __eq__(self, other):
        if isinstance(other, CliConfig):
            return str(self) == str(other)
        if isinstance(other, str):
            return str(self) == other
        return NotImplemented

    def __hash__(self):
        return hash(self.cli_config)

    def __bool__(self):
        return bool(self.cli_config)

    def apply(self, **kwargs):
        """Send the configuration to the device."""
        if self.device is None:
            raise ValueError("%s has no device to apply to" % type(self).__name__)
        if self.cli_config:
            self.device.configure(self.cli_config, **dict(self.fkwargs, **kwargs))

    def splitlines(self):
        return self.cli_config.splitlines()
