"""Stand-in: wirelet.settings, the per-connection settings (error patterns and time-outs)."""


class Settings(object):
    """Settings of one connection.

    ERROR_PATTERN and CONFIGURE_ERROR_PATTERN are lists of regular expressions searched (per line)
    in the output of executed and configuration commands; a match makes the command fail."""

    ERROR_PATTERN = ()
    CONFIGURE_ERROR_PATTERN = ()
    EXEC_TIMEOUT = 60
    CONFIG_TIMEOUT = 60
    CONNECTION_TIMEOUT = 30
    RECOVERY_TIMEOUT = 5

    def __init__(self, **overrides):
        # every instance owns its lists, so extending one connection's patterns touches no other
        self.ERROR_PATTERN = list(type(self).ERROR_PATTERN)
        self.CONFIGURE_ERROR_PATTERN = list(type(self).CONFIGURE_ERROR_PATTERN)
        self.update(overrides)

    def update(self, values):
        for key, value in (values or {}).items():
            key = str(key).upper()
            if key in ("ERROR_PATTERN", "CONFIGURE_ERROR_PATTERN"):
                if isinstance(value, str):
                    value = [value]
                value = list(value or [])
            setattr(self, key, value)

    def __repr__(self):
        items = {k: v for k, v in vars(self).items() if k.isupper()}
        return "Settings(%r)" % (items,)
