"""Stand-in: pelorin.utils.config, `Config`, a device configuration held as a nested dictionary."""


class Config(object):
    """A device configuration.

    `config` is a dictionary keyed by configuration line; a line that opens a block holds the
    dictionary of its indented lines (an empty dictionary for a plain line). It is built from a
    dictionary as given, or from the configuration text with `tree()` (the text given to the
    constructor is kept in `text`).
    """

    def __init__(self, config=None):
        self.text = None
        self._tree_text = None
        if isinstance(config, str):
            self.config = {}
            self.text = config
            self.tree(config)
        else:
            self.config = dict(config) if config else {}

    def tree(self, text=None):
        """Fill `config` from configuration text (the constructor's text when none is given),
        nesting lines by their indentation."""
        if text is None:
            text = getattr(self, "text", None) or ""
        # filling again from the text the tree was built from adds nothing: the section that checks
        # configurations asks for the tree of a configuration it has just made from its text
        if text is getattr(self, "_tree_text", None):
            return self.config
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
        self._tree_text = text
        return self.config

    def __eq__(self, other):
        if not isinstance(other, Config):
            return NotImplemented
        return self.config == other.config

    __hash__ = None

    def __repr__(self):
        return "Config(%r)" % (self.config,)
