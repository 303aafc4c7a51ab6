"""Parser lookup of the parser plug-in library: get_parser, get_parser_commands, get_parser_exclude (read parsers.json)."""

import importlib
import json
import logging
import os
import re
import sys
import threading
import warnings

__all__ = ("get_parser", "get_parser_commands", "get_parser_exclude", "ParserNotFound")

logger = logging.getLogger(__name__)

_INDEX_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "parsers.json")
_lock = threading.Lock()
_cache = {}
_exact = {}  # (command text, os, platform) -> (record, module name, keyword values) of exact lookups
_PLACEHOLDER = re.compile(r"\{(\w+)\}")
_RECORD_FIELDS = ("module_name", "package", "class")


class ParserNotFound(LookupError):
    """No parser answers the command for the device."""


def _index():
    """The decoded parser index (read once), as {command: entry}, without the "tokens" list."""
    with _lock:
        if "index" not in _cache:
            try:
                with open(_INDEX_FILE, encoding="utf-8") as fh:
                    data = json.load(fh)
            except (OSError, ValueError) as e:
                warnings.warn("parser index %s cannot be read: %s" % (_INDEX_FILE, e))
                data = {}
            data.pop("tokens", None)
            _cache["index"] = data
            _cache["patterns"] = _pattern_table(data)
        return _cache["index"]


def _pattern_table(index):
    """The index's commands with placeholders, by their first word: {word: [(position, key, regex)]},
    the commands whose first word holds a placeholder under None. A command can only match the
    commands of its own first word and those under None, so a lookup tries those alone; the
    position (in sorted order) keeps the order a scan of every command would give."""
    table = {}
    for position, key in enumerate(sorted(index)):
        if "{" not in key:
            continue
        words = key.split()
        first = words[0] if words and "{" not in words[0] else None
        table.setdefault(first, []).append((position, key, _compile(key)))
    return table


def _patterns_for(text):
    table = _cache["patterns"]
    words = text.split()
    own = table.get(words[0], []) if words else []
    shared = table.get(None, [])
    if not own or not shared:
        return own or shared
    return sorted(own + shared)


def _compile(key):
    """A regular expression for a command text whose {name} placeholders take one word each."""
    words = " ".join(key.split())
    out, pos = [], 0
    for m in _PLACEHOLDER.finditer(words):
        out.append(re.escape(words[pos:m.start()]))
        out.append(r"(?P<%s>\S+)" % m.group(1))
        pos = m.end()
    out.append(re.escape(words[pos:]))
    return re.compile("^" + "".join(out) + "$")


def _device_os(device, command=None):
    os_name = getattr(device, "os", None)
    if not os_name:
        raise ParserNotFound("Could not find parser for '%s': device %r has no 'os', and parsers are "
                             "chosen by operating system" % (command, getattr(device, "name", device)))
    return os_name


def _not_found(command, device, fuzzy):
    """The failure of a lookup: it names the command and the os and, when the exact lookup of an
    abbreviated command failed and the fuzzy one would find it, the commands it may stand for."""
    message = "Could not find parser for '%s' on os '%s'" % (command, _device_os(device, command))
    if not fuzzy:
        try:
            found = get_parser(command, device, fuzzy=True)
        except Exception:
            found = []
        if found:
            message += "; it may abbreviate %s: pass fuzzy=True" % ", ".join(
                "'%s'" % key for key, _, _ in found)
    return ParserNotFound(message)


def _record(command, entry, device):
    """The record of `entry` for the device's tokens (os, then platform), and its token path."""
    tokens = [_device_os(device, command)]
    platform = getattr(device, "platform", None)
    if isinstance(platform, str) and platform:
        tokens.append(platform)
    level, path, found = entry, [], None
    if all(f in entry for f in _RECORD_FIELDS):
        found = (entry, [])
    for token in tokens:
        level = level.get(token) if isinstance(level, dict) else None
        if not isinstance(level, dict):
            break
        path.append(token)
        if all(f in level for f in _RECORD_FIELDS):
            found = (level, list(path))
    if found is None:
        raise ParserNotFound("Could not find parser for '%s' on os '%s'" % (command, tokens[0]))
    return found


def _module_name(record, path):
    return ".".join([record["package"]] + path + [record["module_name"]])


def _load(record, path):
    return getattr(importlib.import_module(_module_name(record, path)), record["class"])


def _load_named(name, record):
    """The parser class of `record` from its module `name`: the imported module when there is one
    (the import system's own answer for it), else imported now."""
    module = sys.modules.get(name)
    if module is None:
        module = importlib.import_module(name)
    return getattr(module, record["class"])


def _literal_length(key):
    return len(_PLACEHOLDER.sub("", key))


def get_parser(command, device, fuzzy=False):
    """The parser for `command` on `device` (chosen by the device's os).

    Exact (`fuzzy` false): the pair (parser class, keyword values of the command's placeholders);
    a command that matches several index entries takes the one with the most fixed text.
    Fuzzy: a list of (matched index command, parser class, keyword values) for every index command
    of as many words whose words start with (or fully match, as regular expressions) the given ones.
    Raises ParserNotFound when nothing matches."""
    text = " ".join(str(command).split())
    if not fuzzy:
        # the index is read once: which entry answers a command on an os (and platform) never
        # changes, so it is found once; the parser class is still taken from its module by each
        # lookup
        platform = getattr(device, "platform", None)
        memo_key = (text, getattr(device, "os", None), platform if isinstance(platform, str) else None)
        found = _exact.get(memo_key)
        if found is not None:
            record, name, kwargs = found
            return _load_named(name, record), dict(kwargs)
    index = _index()
    if not fuzzy:
        candidates = []
        if text in index:
            candidates.append((text, {}))
        for _, key, regex in _patterns_for(text):
            if key == text:
                continue
            m = regex.match(text)
            if m:
                candidates.append((key, m.groupdict()))
        candidates.sort(key=lambda c: -_literal_length(c[0]))
        for key, kwargs in candidates:
            try:
                record, path = _record(key, index[key], device)
            except ParserNotFound:
                continue
            name = _module_name(record, path)
            parser = getattr(importlib.import_module(name), record["class"])
            with _lock:
                _exact[memo_key] = (record, name, dict(kwargs))
            return parser, kwargs
        raise _not_found(text, device, fuzzy=False)

    wanted = text.split()
    results = []
    for key in sorted(index):
        words = " ".join(key.split()).split()
        if len(words) != len(wanted):
            continue
        kwargs = _fuzzy_match(wanted, words)
        if kwargs is None:
            continue
        try:
            record, path = _record(key, index[key], device)
        except ParserNotFound:
            continue
        results.append((key, _load(record, path), kwargs))
    if not results:
        raise _not_found(text, device, fuzzy=True)
    return results


def _fuzzy_match(wanted, words):
    kwargs = {}
    for given, word in zip(wanted, words):
        m = re.fullmatch(r"\{(\w+)\}", word)
        if m:
            kwargs[m.group(1)] = given
            continue
        if "{" in word:
            wm = _compile(word).match(given)
            if not wm:
                return None
            kwargs.update(wm.groupdict())
            continue
        if word.startswith(given):
            continue
        try:
            if re.fullmatch(given, word):
                continue
        except re.error:
            pass
        return None
    return kwargs


def get_parser_commands(device):
    """Every command without placeholders that has a parser for the device, sorted."""
    index = _index()
    commands = []
    for key in sorted(index):
        if "{" in key:
            continue
        try:
            _record(key, index[key], device)
        except ParserNotFound:
            continue
        commands.append(key)
    return commands


def get_parser_exclude(command, device):
    """The keys of the command's output that change from run to run (the parser's `exclude`)."""
    parser, _ = get_parser(command, device)
    return list(getattr(parser, "exclude", None) or [])


# The lookup's own get_parser_exclude, whatever replaces the public name: a caller that has just
# looked the command up with this module's get_parser and holds this function may read `exclude`
# from the parser it found instead of looking it up again.
_own_get_parser_exclude = get_parser_exclude
