"""Stand-in: olvane.utils.yaml.checked, the one way every YAML file is read (testbeds, recordings,
datafiles, settings): safe loading within limits of size, nesting and alias expansion, and an error
that names the file and the limit it passed.

`load_file(path, what)` reads a regular file (a FIFO, a directory or a device is refused, and
never waited on), at most `max_file_size()` bytes of UTF-8 text, and builds its one document with
the safe constructor. The document is composed here, from the parser's events and without
recursion: a document nesting its items more than MAX_DEPTH levels (aliases expanded) is refused at
the level that passes the limit, and so is one whose aliases expand it far beyond its own size, or
make it contain itself. libyaml's parser is used when the yaml package has it."""

import errno
import os
import stat
import sys

import yaml
from yaml.events import (AliasEvent, MappingEndEvent, MappingStartEvent, ScalarEvent,
                         SequenceEndEvent, SequenceStartEvent, StreamEndEvent)
from yaml.nodes import MappingNode, ScalarNode, SequenceNode

__all__ = ("YamlFileError", "YamlFileMissing", "load_file", "load_text", "read_file", "max_file_size",
           "regular_file_problem", "MAX_DEPTH", "MAX_FILE_SIZE", "MAX_FILE_SIZE_VARIABLE",
           "EXPANSION_FACTOR", "EXPANSION_FLOOR")

# the largest YAML file read, in bytes; the environment variable raises (or lowers) it
MAX_FILE_SIZE = 16 * 1024 * 1024
MAX_FILE_SIZE_VARIABLE = "OLVANE_YAML_MAX_SIZE"
# the deepest nesting of mappings and lists in a document, aliases expanded: well beyond what any
# testbed, recording or datafile needs, and shallow enough for every reader to walk
MAX_DEPTH = 100
# aliases may repeat what an anchor holds, but a document whose items, once every alias is
# expanded, outnumber its own items by more than this factor (and the floor) is refused: a few
# lines could otherwise stand for billions of items
EXPANSION_FACTOR = 100
EXPANSION_FLOOR = 1000000
# item counts stop growing here: the limits above are far below it
_COUNT_CAP = 1 << 64

_PARSER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


class YamlFileError(yaml.YAMLError, ValueError):
    """A YAML file that is not loaded. The text names the file and the limit or fault; `source` is
    the path, `reason` one of "read", "not-regular", "size", "encoding", "syntax", "depth",
    "aliases", "cycle", "duplicate" and "setting", `item` the anchor or key at fault (else None),
    `detail` the text after the file's name. A document that is no valid YAML gives the class of
    the YAML library's own error too (a ConstructorError, a ScannerError, ...), with its marks."""

    def __init__(self, message, source=None, reason=None, item=None, detail=None, line=None, where=()):
        super().__init__(message)
        self.message = message
        self.source, self.reason, self.item = source, reason, item
        self.detail = detail if detail is not None else message
        self.line, self.where = line, where

    def __str__(self):
        return self.message

    def __reduce__(self):
        # it goes to another process as it is (pcall's workers): with the YAML library's class too
        base = getattr(type(self), "_yaml_base", None)
        if base is None:
            return type(self), (self.message,), self.__dict__
        return _rebuild, (base, self.message), self.__dict__


def _rebuild(base, message):
    return _with_yaml_class(base)(message)


_WITH_YAML_CLASS = {}


def _with_yaml_class(cls):
    """YamlFileError that is also the YAML library's error class `cls`."""
    if cls not in _WITH_YAML_CLASS:
        _WITH_YAML_CLASS[cls] = type("YamlFileError", (YamlFileError, cls),
                                     {"__module__": __name__, "_yaml_base": cls})
    return _WITH_YAML_CLASS[cls]


class YamlFileMissing(YamlFileError, FileNotFoundError):
    """A YAML file that is not there: also a FileNotFoundError, as opening it would have raised."""


# ---------------------------------------------------------------------------------------------
# the size limit and the reading of the file

def max_file_size(variables=(MAX_FILE_SIZE_VARIABLE,)):
    """The largest YAML file loaded, in bytes: the first of the environment `variables` that is set
    (a number of bytes, or with the suffix K, M or G), else MAX_FILE_SIZE."""
    for variable in variables:
        text = os.environ.get(variable, "").strip()
        if text:
            break
    else:
        return MAX_FILE_SIZE
    scale = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}.get(text[-1:].upper(), 1)
    number = text[:-1] if scale != 1 else text
    try:
        value = int(number) * scale
    except ValueError:
        value = -1
    if value <= 0:
        raise YamlFileError("%s=%r is not a number of bytes (such as 64M)" % (variable, text),
                            reason="setting")
    if value >= sys.maxsize:
        raise YamlFileError("%s=%r is more bytes than a file can hold (at most %d; such as 64M)"
                            % (variable, text, sys.maxsize - 1), reason="setting")
    return value


_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def file_kind(mode):
    """What a file of this mode is, in words ("a FIFO", "a directory", ...)."""
    for test, words in _KINDS:
        if test(mode):
            return words
    return "not a file"


def regular_file_problem(path):
    """None when `path` names a regular file (links followed); else what it is instead: "not found"
    or "is not a regular file (a FIFO)" and the like. Nothing is opened."""
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, ValueError):             # ValueError: a NUL in the path
        return "not found"
    except OSError as e:
        return "cannot be read: %s" % (e.strerror or e)
    if stat.S_ISREG(mode):
        return None
    return "is not a regular file (%s)" % file_kind(mode)


def _read_upto(fd, size, limit):
    """What the file of `size` bytes holds, and a byte more than `limit` should it have grown past
    it meanwhile (read as it comes: a large limit allocates nothing)."""
    chunks, total = [], 0
    want = size + 1
    while total <= limit:
        more = os.read(fd, min(max(want - total, 1 << 16), limit + 1 - total))
        if not more:
            break
        chunks.append(more)
        total += len(more)
    return b"".join(chunks)


def read_file(path, what="YAML file", shown=None, variables=(MAX_FILE_SIZE_VARIABLE,)):
    """The bytes of the regular file `path`, at most the size limit; YamlFileError otherwise (a
    YamlFileMissing when it is not there). A FIFO or a device is refused without being read."""
    shown = path if shown is None else shown
    # "Testbed file" in the middle of a sentence is "testbed file"; "YAML file" stays as it is
    noun = what if what[1:2].isupper() else what[:1].lower() + what[1:]
    limit = max_file_size(variables)

    def fail(reason, problem, cls=YamlFileError):
        raise cls("%s %s %s" % (what, shown, problem), source=path, reason=reason, detail=problem)

    # what is not a regular file is refused without opening it (a FIFO's writer is left waiting),
    # and so is one that becomes something else before it is opened: opening never waits
    problem = regular_file_problem(path)
    if problem and problem.startswith("is not"):
        fail("not-regular", problem)
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        fail("read", "cannot be read: %s" % (e.strerror or e),
             YamlFileMissing if e.errno == errno.ENOENT else YamlFileError)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            fail("not-regular", "is not a regular file (%s)" % file_kind(info.st_mode))
        if info.st_size > limit:
            data = b""
        else:
            try:
                data = _read_upto(fd, info.st_size, limit)
            except OSError as e:
                fail("read", "cannot be read: %s" % (e.strerror or e))
    finally:
        os.close(fd)
    if info.st_size > limit or len(data) > limit:
        variable = variables[0]
        fail("size", "is larger than %d bytes, the largest %s loaded; set the environment variable %s "
             "to a larger size (such as 64M) to load it" % (limit, noun, variable))
    return data


# ---------------------------------------------------------------------------------------------
# composing a document within the limits

class _Refusal(Exception):
    def __init__(self, reason, anchor, mark, limit=None, own=None):
        self.reason, self.anchor, self.mark, self.limit, self.own = reason, anchor, mark, limit, own


def _compose(loader, max_depth):
    """The node of the loader's one document (None for an empty stream), composed from its events
    without recursion. Refuses (with _Refusal) a nesting deeper than `max_depth` (aliases
    expanded), aliases that expand the document far beyond its own items, and an anchor that
    contains an alias of itself."""
    get_event = loader.get_event
    get_event()                                           # the stream's start
    if loader.check_event(StreamEndEvent):
        get_event()
        return None
    get_event()                                           # the document's start
    resolve = loader.resolve
    anchors = {}                                          # name: node
    measured = {}                                         # name: (items, levels), once complete
    stack = []                                            # frames [node, items, levels, key, anchor]
    own = 0
    while True:
        event = get_event()
        cls = event.__class__
        if cls is ScalarEvent:
            tag = event.tag
            if tag is None or tag == "!":
                tag = resolve(ScalarNode, event.value, event.implicit)
            node = ScalarNode(tag, event.value, event.start_mark, event.end_mark, event.style)
            own += 1
            if event.anchor is not None:
                _anchor(anchors, event.anchor, node, event)
                measured[event.anchor] = (1, 0)
            items, levels = 1, 0
        elif cls is SequenceStartEvent or cls is MappingStartEvent:
            if len(stack) >= max_depth:
                raise _Refusal("depth", None, event.start_mark, max_depth)
            tag = event.tag
            kind = SequenceNode if cls is SequenceStartEvent else MappingNode
            if tag is None or tag == "!":
                tag = resolve(kind, None, event.implicit)
            node = kind(tag, [], event.start_mark, None, event.flow_style)
            own += 1
            if event.anchor is not None:
                _anchor(anchors, event.anchor, node, event)
            stack.append([node, 1, 1, None, event.anchor])
            continue
        elif cls is AliasEvent:
            anchor = event.anchor
            if anchor not in anchors:
                raise yaml.composer.ComposerError(None, None, "found undefined alias %r" % anchor,
                                                  event.start_mark)
            node = anchors[anchor]
            if anchor not in measured:
                raise _Refusal("cycle", anchor, node.start_mark)
            items, levels = measured[anchor]
            if len(stack) + levels > max_depth:
                raise _Refusal("depth", anchor, event.start_mark, max_depth)
        else:                                             # the end of a sequence or a mapping
            frame = stack.pop()
            node = frame[0]
            node.end_mark = event.end_mark
            items, levels = min(frame[1], _COUNT_CAP), frame[2]
            if frame[4] is not None:
                measured[frame[4]] = (items, levels)
        if not stack:
            break
        frame = stack[-1]
        frame[1] += items
        if levels >= frame[2]:
            frame[2] = levels + 1
        parent = frame[0]
        if parent.__class__ is SequenceNode:
            parent.value.append(node)
        elif frame[3] is None:
            frame[3] = node
        else:
            parent.value.append((frame[3], node))
            frame[3] = None
    root = node
    loader.get_event()                                    # the document's end
    if not loader.check_event(StreamEndEvent):
        event = loader.get_event()
        raise yaml.composer.ComposerError("expected a single document in the stream", root.start_mark,
                                          "but found another document", event.start_mark)
    loader.get_event()
    limit = max(EXPANSION_FLOOR, EXPANSION_FACTOR * own)
    total = items if root is not None else 0
    if total > limit:
        name = max(measured, key=lambda a: measured[a][0]) if measured else None
        raise _Refusal("aliases", name, anchors[name].start_mark if name else root.start_mark, limit, own)
    return root


# what libyaml's parser says when its own nesting limit (1000 levels) is passed
_LIBYAML_TOO_DEEP = "exceeded maximum nesting depth"


def _compose_within(loader, text, max_depth):
    """_compose(loader, max_depth), refusing a document nested too deeply at the level where it
    passes `max_depth`, also when libyaml's parser meets its own limit (1000 levels) first. Its
    scanner reads ahead of the events it has given (up to 1024 characters on a line, for a key that
    may follow), so on a long line of brackets it passes its 1000 levels before the composer has
    seen the level that passes ours. The text before the place where libyaml stopped never passes
    its limit and holds the level that passes ours: composed from that text alone, which gives the
    same events up to its end, the document is refused where ours is passed."""
    try:
        return _compose(loader, max_depth)
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        if getattr(e, "problem", None) != _LIBYAML_TOO_DEEP or mark is None or not isinstance(text, str):
            raise
        found = None
        # libyaml counts characters as the text does (a byte order mark aside: the cut is then one
        # character earlier, still past the level that passes ours)
        shorter = type(loader)(text[:mark.index])
        try:
            _compose(shorter, max_depth)
        except _Refusal as refusal:
            found = refusal
        except yaml.YAMLError:
            pass
        finally:
            shorter.dispose()
        if found is None:
            raise
        raise found from None


def _anchor(anchors, anchor, node, event):
    if anchor in anchors:
        raise yaml.composer.ComposerError("found duplicate anchor %r; first occurrence" % anchor,
                                          anchors[anchor].start_mark, "second occurrence", event.start_mark)
    anchors[anchor] = node


_STR, _SEQ, _MAP = "tag:yaml.org,2002:str", "tag:yaml.org,2002:seq", "tag:yaml.org,2002:map"
_MERGE_KEYS = ("tag:yaml.org,2002:merge", "tag:yaml.org,2002:value")


class _Unusual(Exception):
    """A document beyond plain mappings, lists and scalars: the safe constructor builds it."""


def _construct(loader, root):
    """What the safe constructor builds of `root`, built without recursion: lists, mappings and
    texts directly (an aliased node gives the same object each time), other scalars by the safe
    constructor. A document with another tag on a mapping or a list, a merge key or a key that is
    no scalar is built by the safe constructor itself."""
    built = {}
    construct_object = loader.construct_object

    def value_of(node):
        cls = node.__class__
        if cls is ScalarNode:
            return (node.value if node.tag == _STR else construct_object(node, deep=True)), False
        known = built.get(id(node))
        if known is not None:
            return known, False
        if cls is SequenceNode and node.tag == _SEQ:
            obj = []
        elif cls is MappingNode and node.tag == _MAP:
            obj = {}
        else:
            raise _Unusual()
        built[id(node)] = obj
        return obj, True

    try:
        top, fill = value_of(root)
        todo = [(root, top)] if fill else []
        while todo:
            node, obj = todo.pop()
            if node.__class__ is SequenceNode:
                append = obj.append
                for child in node.value:
                    value, fill = value_of(child)
                    append(value)
                    if fill:
                        todo.append((child, value))
                continue
            for key_node, value_node in node.value:
                if key_node.__class__ is not ScalarNode or key_node.tag in _MERGE_KEYS:
                    raise _Unusual()
                key = key_node.value if key_node.tag == _STR else construct_object(key_node, deep=True)
                value, fill = value_of(value_node)
                try:
                    obj[key] = value
                except TypeError:
                    raise _Unusual() from None
                if fill:
                    todo.append((value_node, value))
        return top
    except _Unusual:
        return loader.construct_document(root)
    finally:
        loader.constructed_objects = {}
        loader.recursive_objects = {}


class _Duplicate(Exception):
    def __init__(self, key, mark):
        self.key, self.mark = key, mark


class _UniqueKeys(object):
    """Constructing mappings that refuse a key given twice."""

    def construct_mapping(self, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=True)
            try:
                hash(key)
            except TypeError:
                continue
            if key in seen:
                raise _Duplicate(key, key_node.start_mark)
            seen.add(key)
        return super().construct_mapping(node, deep=deep)


class _UniqueKeysLoader(_UniqueKeys, _PARSER):
    pass


def at(mark):
    """A place in a file, as the errors say it: "line 3, column 5"."""
    return "line %d, column %d" % (mark.line + 1, mark.column + 1)


def yaml_problem(e):
    """Where and what the YAML fault is. The lines of the file are not quoted: they may hold passwords."""
    if not isinstance(e, yaml.MarkedYAMLError):
        return str(e)
    mark = e.problem_mark or e.context_mark
    text = "%s: %s" % (at(mark), e.problem or e.context) if mark else (e.problem or e.context or "")
    if e.problem and e.context:
        text += " (%s%s)" % (e.context, " at " + at(e.context_mark) if e.context_mark else "")
    return text


def _duplicate_owner(root, mark):
    """The key path of the mapping that holds the duplicate key at `mark` (walked without recursion)."""
    stack = [(root, ())]
    while stack:
        node, trail = stack.pop()
        if isinstance(node, MappingNode):
            for k, v in node.value:
                if k.start_mark.line == mark.line and k.start_mark.column == mark.column:
                    return trail
            stack.extend((v, trail + (k.value,)) for k, v in reversed(node.value))
        elif isinstance(node, SequenceNode):
            stack.extend((v, trail + (i,)) for i, v in reversed(list(enumerate(node.value))))
    return ()


def load_text(text, what="YAML file", shown="<text>", source=None, unique_keys=False, max_depth=None):
    """The document of YAML `text`, checked as `load_file` checks a file's."""
    max_depth = MAX_DEPTH if max_depth is None else max_depth

    def fail(reason, problem, sep=" ", item=None, cause=None, **more):
        cls = _with_yaml_class(type(cause)) if cause is not None else YamlFileError
        error = cls("%s %s%s%s" % (what, shown, sep, problem), source=source, reason=reason, item=item,
                    detail=problem, **more)
        if cause is not None:
            for name in ("context", "context_mark", "problem", "problem_mark", "note"):
                setattr(error, name, getattr(cause, name, None))
        raise error from None

    loader = (_UniqueKeysLoader if unique_keys else _PARSER)(text)
    try:
        try:
            root = _compose_within(loader, text, max_depth)
            if root is None:
                return None
            return loader.construct_document(root) if unique_keys else _construct(loader, root)
        except _Refusal as e:
            if e.reason == "depth":
                through = " (through the alias *%s)" % e.anchor if e.anchor else ""
                fail("depth", "nests its items too deeply to be loaded: more than %d levels at %s%s"
                     % (e.limit, at(e.mark), through), item=e.anchor)
            if e.reason == "cycle":
                fail("cycle", "the anchor %r (%s) contains an alias of itself" % (e.anchor, at(e.mark)),
                     sep=": ", item=e.anchor)
            fail("aliases", "its aliases of the anchor %r (%s) expand it to more than %d items, far "
                 "beyond the %d items it is written with; it is not loaded"
                 % (e.anchor, at(e.mark), e.limit, e.own), sep=": ", item=e.anchor)
        except _Duplicate as dup:
            where = _duplicate_owner(root, dup.mark)
            owner = ".".join(str(p) for p in where) or "top level"
            fail("duplicate", "key %r is given twice in %s (line %d)" % (dup.key, owner, dup.mark.line + 1),
                 sep=": ", item=dup.key, line=dup.mark.line + 1, where=where)
        except yaml.YAMLError as e:
            if getattr(e, "problem", None) == _LIBYAML_TOO_DEEP:
                # libyaml's own limit (1000 levels), met while it reads ahead, where the text
                # before it showed no level past ours
                fail("depth", "nests its items too deeply to be loaded: more than %d levels at %s"
                     % (max_depth, at(e.problem_mark)))
            fail("syntax", "is not valid YAML: %s" % yaml_problem(e), cause=e)
        except RecursionError:
            fail("depth", "nests its items too deeply to be loaded: more than %d levels" % max_depth)
    finally:
        loader.dispose()


def load_file(path, what="YAML file", shown=None, unique_keys=False, variables=(MAX_FILE_SIZE_VARIABLE,),
              max_depth=None):
    """The one document of the YAML file `path` (None when it holds none), safely loaded within the
    limits; YamlFileError naming the file (as `what` and `shown`, by default the path) and the
    limit or fault otherwise. `unique_keys` also refuses a key given twice in one mapping;
    `variables` are the environment variables that set the size limit, the first one set wins."""
    path = os.fspath(path)
    shown = path if shown is None else shown
    data = read_file(path, what, shown, variables)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        problem = "is not UTF-8 text (byte %d)" % (e.start + 1)
        raise YamlFileError("%s %s %s" % (what, shown, problem), source=path, reason="encoding",
                            detail=problem) from None
    return load_text(text, what, shown, source=path, unique_keys=unique_keys, max_depth=max_depth)
