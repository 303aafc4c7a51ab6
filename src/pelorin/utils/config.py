"""Stand-in: pelorin.utils.config, `Config`, a device configuration held as a nested dictionary."""


class Config(object):
    """A device configuration.

    `config` is a dictionary keyed by configuration line; a line that opens a block holds the
    dictionary of its indented lines (an empty dictionary for a plain line). It is built from a
    dictionary as given, or from the configuration text with `tree()`.
    """

    def __init__(self, config=None):
        if isinstance(config, str):
            self.config = {}
            self.tree(config)
        else:
            self.config = dict(config) if config else {}

    def tree(self, text):
        """Fill `config` from configuration text, nesting lines by their indentation."""
        stack = [(-1, self.config)]
        for raw in text.splitlines():
            line = raw.rstrip()
            if not line.strip():
                continue
            depth = len(line) - len(line.lstrip(" "))
            while stack[-1][0] >= depth:
                stack.pop()
            node = stack[-1][1].setdefault(line.strip(), {})
            stack.append((depth, node))
        return self.config

    def __eq__(self, other):
        if not isinstance(other, Config):
            return NotImplemented
        return self.config == other.config

    __hash__ = None

    def __repr__(self):
        return "Config(%r)" % (self.config,)
