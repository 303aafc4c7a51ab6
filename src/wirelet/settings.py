"""Stand-in: wirelet.settings, the per-connection settings (error patterns, time-outs and size bounds)."""

# The most one answer may hold (a command's output, a REST reply after decompression), in bytes.
# Large enough for the biggest show output of a large router; small enough that a full pool of
# workers each holding one cannot exhaust an ordinary machine. A testbed connection changes it with
# `settings: {MAX_ANSWER_SIZE: 256M}` (bytes, or with the suffix K, M or G; from 1 byte to 1 TiB).
MAX_ANSWER_SIZE = 64 * 1024 * 1024

_SCALE = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}
# the largest size taken: a bound past it is no bound on any machine
LARGEST_SIZE = 1024 ** 4
_DIGITS = frozenset("0123456789")


def parse_size(value, what="MAX_ANSWER_SIZE"):
    """A size in bytes, from 1 byte to 1 TiB, from an int or a text of ASCII digits with an optional
    suffix K, M or G (such as '64M'); ValueError naming `what` and the range otherwise."""
    number = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, str):
        text = value.strip()
        scale = _SCALE.get(text[-1:].upper(), 1)
        digits = text[:-1] if scale != 1 else text
        if digits and set(digits) <= _DIGITS:
            # more digits than the largest size has (leading zeros aside) are past it, however many
            digits = digits.lstrip("0") or "0"
            number = int(digits) * scale if len(digits) <= len(str(LARGEST_SIZE)) else LARGEST_SIZE + 1
    if number is None or not 1 <= number <= LARGEST_SIZE:
        shown = repr(value)
        if len(shown) > 40:
            shown = shown[:36] + "..." + shown[-1]
        raise ValueError("%s=%s is not a number of bytes from 1 to %s (such as 64M)"
                         % (what, shown, describe_size(LARGEST_SIZE)))
    return number


def describe_size(number):
    """A size as people write it: '64 MiB', '1.5 GiB', '512 bytes'."""
    for unit, scale in (("TiB", 1024 ** 4), ("GiB", 1024 ** 3), ("MiB", 1024 ** 2), ("KiB", 1024)):
        if number >= scale:
            text = ("%.1f" % (number / scale)).rstrip("0").rstrip(".")
            return "%s %s" % (text, unit)
    return "%d bytes" % number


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
    MAX_ANSWER_SIZE = MAX_ANSWER_SIZE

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
