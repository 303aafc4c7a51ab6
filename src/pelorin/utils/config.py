"""Stand-in: pelorin.utils.config, `Config`, a device configuration held as a nested dictionary."""

import copy


class Config(object):
    """A device configuration.

    `config` is a dictionary keyed by configuration line; a line that opens a block holds the
    dictionary of its indented lines (an empty dictionary for a plain line). It is built from a
    dictionary as given, or from the configuration text with `tree()` (the text given to the
    constructor is kept in `text`).

    A tree from text is built when `config` is first read: a configuration that is only taken and
    handed on (a snapshot sent back from a worker process) is never parsed there, and until then
    it pickles as its text alone.
    """

    def __init__(self, config=None):
        self.text = None
        self._tree_text = None
        if isinstance(config, str):
            self.text = config
            state = self.__dict__
            # the tree of an earlier construction goes: this text's comes
            state.pop("_tree_pending", None)
            if type(config) is str and not hasattr(type(self), "config"):
                state.pop("config", None)  # built when first read
            else:
                self.config = {}
            self.tree(config)
        else:
            self.config = dict(config) if config else {}

    def tree(self, text=None):
        """Fill `config` from configuration text (the constructor's text when none is given),
        nesting lines by their indentation: the lines join what `config` holds already. Returns
        nothing: read the tree as `config`."""
        if text is None:
            text = getattr(self, "text", None) or ""
        # filling again from the text the tree was built from adds nothing: the section that checks
        # configurations asks for the tree of a configuration it has just made from its text
        if text is getattr(self, "_tree_text", None):
            return
        state = self.__dict__
        if "config" in state or type(text) is not str or hasattr(type(self), "config"):
            # a tree already read (and perhaps changed) is filled now, as is a text that is not a
            # plain str (whose own methods run now, and raise here if they do) and the tree of a
            # class that provides `config` itself
            _fill(self.config, text)
        else:
            # text is an immutable str: parsing it later gives the same lines
            state["_tree_pending"] = state.get("_tree_pending", ()) + (text,)
        self._tree_text = text

    def __getattr__(self, name):
        # only reached for an attribute the instance does not hold: `config` is the tree waiting
        # for its first reader
        if name == "config":
            state = self.__dict__
            pending = state.get("_tree_pending")
            if pending is not None:
                config = {}
                for text in pending:
                    _fill(config, text)
                # two threads reading it first at once both get the one tree that is kept
                config = state.setdefault("config", config)
                state.pop("_tree_pending", None)
                return config
        raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name),
                             name=name, obj=self)

    def __setattr__(self, name, value):
        if name == "config":
            # a tree given replaces the one the text would have given
            self.__dict__.pop("_tree_pending", None)
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if name == "config":
            # a tree removed is not brought back by the text it was built from
            state = self.__dict__
            if state.pop("_tree_pending", None) is not None and "config" not in state:
                return
        object.__delattr__(self, name)

    def __copy__(self):
        # a shallow copy shares the tree with its original, as it shares every other attribute:
        # the tree is built first, so that both hold the same one
        if "_tree_pending" in self.__dict__:
            self.config
        return copy._reconstruct(self, None, *self.__reduce_ex__(4))

    def __eq__(self, other):
        if not isinstance(other, Config):
            return NotImplemented
        return self.config == other.config

    __hash__ = None

    def __repr__(self):
        return "Config(%r)" % (self.config,)


def _fill(config, text):
    """Adds the lines of `text` to the tree `config`, each under the last less indented line.

    A line's depth is the number of blanks it starts with; its key is the line without the
    whitespace around it; lines of whitespace only are left out."""
    stack = [(-1, config)]
    push, pop = stack.append, stack.pop
    top_depth, top = -1, config
    for line in text.splitlines():
        line = line.rstrip()
        if not line:
            continue
        key = line.lstrip(" ")
        depth = len(line) - len(key)
        while top_depth >= depth:
            pop()
            top_depth, top = stack[-1]
        top = top.setdefault(key.lstrip(), {})
        top_depth = depth
        push((depth, top))
