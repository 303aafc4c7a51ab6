"""Stand-in: pelorin.textmine.core, the parser-generator core (registries, attribute parser, column tables).

What it holds, per operating system (OS):
  - `_glb_regex`:          OS -> attribute tag -> regular expression (or a list of alternatives);
  - `_glb_show_commands`:  OS -> command tag -> command text (may hold str.format fields);
  - `_glb_regex_tags`:     OS -> attribute tags in declaration order;
  - `ext_dictio`:          device name -> attribute tag -> filled value text;
  - `text_to_parse`:       key -> the output text that the next parse under that key reads (None: none).

An attribute expression has one capturing group (or a group named "value"): the attribute's value.
Expressions are searched line by line. The first attribute of a parse names the entry: once it is
found, the attributes after it are looked for from its line up to the next line that the first
attribute's expression matches, so that an output with several entries (interfaces, routes) is read
one entry at a time; a value given for an attribute selects the entry whose value it is.

The key of `text_to_parse` is a device name, or a (device name, source) pair when one device has
several outputs at once (one per show command); fills always land in `ext_dictio` under the name.

Markup (`extend_markup`), one directive or sample line per line:
    @os moraine                                   the OS the following lines register for
    @command show_version: show version           a show command under a tag
      MTU {{intf.mtu:\\d+}} bytes, bandwidth {{intf.bw}} kbit
A sample line holds fields "{{tag}}" or "{{tag:regex}}" (default regex \\S+); the rest of the line
is literal text, with runs of blanks matching any run of blanks. Each field becomes the expression of
its tag: the whole line, the field captured and the other fields matched without capture.
"""

import re

__all__ = [
    "supported_oses", "ext_dictio", "text_to_parse", "extend", "extend_markup", "column_table_result_core_t",
]

supported_oses = []


class _OsRegistry(dict):
    """A per-OS registry whose lookup of an OS without registrations is a clear KeyError."""

    def __init__(self, what):
        super().__init__()
        self.what = what

    def __missing__(self, os):
        raise KeyError("no %s registered for the OS %r (registered: %s)"
                       % (self.what, os, ", ".join(sorted(map(str, self))) or "none"))


class _TextRegistry(dict):
    """key -> output text; a key never stored reads as None."""

    def __missing__(self, key):
        return None


ext_dictio = {}
_glb_regex = _OsRegistry("regular expressions")
_glb_show_commands = _OsRegistry("show commands")
_glb_regex_tags = _OsRegistry("attribute tags")
text_to_parse = _TextRegistry()


def _device_of(key):
    return key[0] if isinstance(key, tuple) else key


# ----------------------------------------------------------------------------------------------
# Registration

def extend(regex_ext, show_cmds, regex_tags):
    """Merge registrations into the registries, per OS: expressions and show commands of a tag
    already registered are replaced; tags are appended to the OS's order once each."""
    for os, table in (regex_ext or {}).items():
        for tag, expr in table.items():
            for one in (expr if isinstance(expr, (list, tuple)) else [expr]):
                _compile(one)
        _glb_regex.setdefault(os, {}).update(table)
    for os, table in (show_cmds or {}).items():
        _glb_show_commands.setdefault(os, {}).update(table)
    for os, tags in (regex_tags or {}).items():
        order = _glb_regex_tags.setdefault(os, [])
        for tag in tags:
            if tag not in order:
                order.append(tag)


_FIELD = re.compile(r"\{\{([^:}]+)(?::((?:[^}]|\}(?!\}))+))?\}\}")


def _literal(text):
    return r"\s+".join(re.escape(part) for part in re.split(r"\s+", text)) if text.strip() else (
        r"\s*" if text else "")


def extend_markup(marked_up_input):
    """Register the expressions, tag order and show commands described by marked-up output."""
    if not isinstance(marked_up_input, str):
        raise TypeError("marked-up input must be text, not %s" % type(marked_up_input).__name__)
    os = None
    regex, commands, tags = {}, {}, {}
    for number, line in enumerate(marked_up_input.splitlines(), 1):
        stripped = line.strip()
        if stripped.startswith("@os"):
            os = stripped[3:].strip()
            if not os:
                raise ValueError("line %d: @os needs an OS name" % number)
            continue
        if stripped.startswith("@command"):
            tag, sep, text = stripped[len("@command"):].partition(":")
            if not sep or not tag.strip() or not text.strip():
                raise ValueError("line %d: expected '@command <tag>: <command text>'" % number)
            commands.setdefault(_need_os(os, number), {})[tag.strip()] = text.strip()
            continue
        fields = list(_FIELD.finditer(line))
        if not fields:
            continue
        _need_os(os, number)
        for field in fields:
            parts, pos = [], 0
            for other in fields:
                parts.append(_literal(line[pos:other.start()]))
                expr = other.group(2) or r"\S+"
                parts.append("(%s)" % expr if other is field else "(?:%s)" % expr)
                pos = other.end()
            parts.append(_literal(line[pos:]))
            tag = field.group(1).strip()
            pattern = "".join(parts).strip()
            if pattern.startswith(r"\s+"):
                pattern = pattern[3:]
            _compile(pattern)
            regex.setdefault(os, {})[tag] = pattern
            tags.setdefault(os, []).append(tag)
    extend(regex, commands, tags)


def _need_os(os, number):
    if os is None:
        raise ValueError("line %d: marked-up input must name its OS first ('@os <name>')" % number)
    return os


_COMPILED = {}


def _compile(expr):
    found = _COMPILED.get(expr)
    if found is None:
        if not isinstance(expr, str):
            raise TypeError("a regular expression must be text, not %s" % type(expr).__name__)
        found = _COMPILED[expr] = re.compile(expr)
    return found


# ----------------------------------------------------------------------------------------------
# Lookups

def _get_show_command(os, show_command):
    """The command text to run: a registered tag's command, a literal command (text with a blank),
    or a tuple (tag or text, positional values, keyword values) that fills the command's fields."""
    args, kwargs = (), {}
    if isinstance(show_command, tuple):
        if not show_command or len(show_command) > 3:
            raise ValueError("a show command tuple is (command, args, kwargs), not %r" % (show_command,))
        text = show_command[0]
        args = show_command[1] if len(show_command) > 1 and show_command[1] is not None else ()
        kwargs = show_command[2] if len(show_command) > 2 and show_command[2] is not None else {}
    else:
        text = show_command
    if not isinstance(text, str) or not text.strip():
        raise ValueError("no show command given (got %r)" % (show_command,))
    registered = dict.get(_glb_show_commands, os) or {}
    if text in registered:
        text = registered[text]
    elif " " not in text.strip():
        raise KeyError("unknown show command tag %r for the OS %r" % (text, os))
    return text.format(*args, **kwargs) if (args or kwargs) else text


def _get_regex(os, attr):
    """True when an expression is registered for the attribute on that OS."""
    if os not in supported_oses and os not in _glb_regex:
        raise KeyError("unknown OS %r (supported: %s)" % (os, ", ".join(map(str, supported_oses))))
    return attr in (dict.get(_glb_regex, os) or {})


# ----------------------------------------------------------------------------------------------
# The attribute parser

def _search_any(exprs, line):
    for expr in exprs:
        m = expr.search(line)
        if m:
            return m
    return None


def _find(exprs, lines, start, end, expected):
    """(first match, chosen match) of an attribute in lines[start:end], each (value, line) or None:
    the first line it matches, and the first whose value is the expected one (any value when None)."""
    first = None
    wanted = None if expected is None else (
        {str(alt) for alt in expected} if isinstance(expected, tuple) else {str(expected)})
    if len(exprs) == 1:
        search = exprs[0].search
    else:
        def search(line):
            return _search_any(exprs, line)
    for number, line in enumerate(lines[start:end], start):
        m = search(line)
        if not m:
            continue
        value = m.group(_value_group(m.re))
        if first is None:
            first = (value, number)
        if wanted is None or value in wanted:
            return first, (value, number)
    return first, None


_GROUPS = {}


def _value_group(expr):
    group = _GROUPS.get(expr)
    if group is None:
        group = _GROUPS[expr] = "value" if "value" in expr.groupindex else (1 if expr.groups else 0)
    return group


class _parser_gen_t(object):
    """A parse of the text under `device_name` for the attributes of one check or fill."""

    def __init__(self, os, attributes, values, fill, device_name, skip):
        self.os = os
        self.attributes = list(attributes)
        self.values = list(values)
        self.fill = fill
        self.device_name = device_name
        self.skip = skip

    def _expressions(self, attr):
        expr = _glb_regex[self.os][attr]
        return [_compile(e) for e in (expr if isinstance(expr, (list, tuple)) else [expr])]

    def _parser_validate(self):
        text = text_to_parse[self.device_name]
        if text is None:
            return False, {}, "textmine: no output to parse for %s" % (_device_of(self.device_name),)
        lines = text.split("\n")
        start, end = 0, len(lines)
        dictio, fills, problems = {}, {}, []
        for position, attr in enumerate(self.attributes):
            exprs = self._expressions(attr)
            expected = self.values[position] if position < len(self.values) else None
            first, chosen = _find(exprs, lines, start, end, expected)
            if chosen is None and first is None:
                if self.skip:
                    dictio[attr] = True
                else:
                    problems.append(attr)
                continue
            if chosen is None:
                dictio[attr] = {"value": first[0], "line": first[1]}
                problems.append(attr)
                continue
            dictio[attr] = True
            if expected is None and self.fill:
                fills[attr] = chosen[0]
            if position == 0:
                # the first attribute names the entry: the others are read within it
                start, end = chosen[1], len(lines)
                for number in range(chosen[1] + 1, len(lines)):
                    if _search_any(exprs, lines[number]):
                        end = number
                        break
        if fills:
            ext_dictio.setdefault(_device_of(self.device_name), {}).update(fills)
        if problems:
            return False, dictio, "textmine: %d of %d attributes not as expected: %s" % (
                len(problems), len(self.attributes), ", ".join(problems))
        return True, dictio, ""


# ----------------------------------------------------------------------------------------------
# Column tables

class column_table_result_core_t(object):
    """A table of a show output read by its column headers into `self.entries`.

    Columns start where their header starts in the header line (with `right_justified`, they end
    where their header ends); `delimiter`, when given, is a pattern that splits lines into cells
    instead. `index` (a position or a list of positions) names the key columns, one nesting level
    each. `table_title_pattern` finds several tables, keyed by the pattern's group "Title" (else its
    first group); `skip_header` skips from the header line through the first line it matches;
    `skip_line` drops every line it matches; `table_terminal_pattern` ends the rows."""

    def __init__(self, header_fields, table_terminal_pattern, index, skip_header, table_title_pattern,
                 right_justified, label_fields, skip_line, device_name, delimiter):
        options = dict(table_terminal_pattern=table_terminal_pattern, index=index, skip_header=skip_header,
                       table_title_pattern=table_title_pattern, right_justified=right_justified,
                       label_fields=label_fields, skip_line=skip_line, delimiter=delimiter)
        if header_fields is None:
            info = self.get_init_info() or {}
            header_fields = info.get("header_fields")
            for name in options:
                if info.get(name) is not None:
                    options[name] = info[name]
        if not header_fields:
            raise ValueError("a column table needs its header fields")
        self.header_fields = list(header_fields)
        index = options["index"]
        self._index_list = [index] if isinstance(index, int) else list(index)
        for i in self._index_list:
            if not isinstance(i, int) or not -len(self.header_fields) <= i < len(self.header_fields):
                raise ValueError("index %r is not a position of the header fields" % (i,))
        labels = options["label_fields"]
        if labels is not None and len(labels) != len(self.header_fields):
            raise ValueError("label_fields must give one label per header field")
        self._labels = list(labels) if labels is not None else self.header_fields
        self._opts = options
        if not hasattr(self, "entries") or self.entries is None:
            self.entries = {}
        text = text_to_parse[device_name]
        lines = (text or "").split("\n")
        skip_line = options["skip_line"]
        if skip_line:
            lines = [line for line in lines if not re.search(skip_line, line)]
        title = options["table_title_pattern"]
        if title:
            current = None
            sections = []
            for line in lines:
                m = re.search(title, line)
                if m:
                    key = m.group("Title") if "Title" in m.re.groupindex else (
                        m.group(1) if m.re.groups else line.strip())
                    current = []
                    sections.append((key, current))
                elif current is not None:
                    current.append(line)
            for key, section in sections:
                table = self.entries.setdefault(key, {})
                self._parse_table(section, table)
        else:
            self._parse_table(lines, self.entries)

    def get_init_info(self):
        """Hook for subclasses built without header fields: a mapping of the table options
        ("header_fields" and any of the constructor's options)."""
        return {}

    def _columns(self, header):
        """The [start, end) of each column in the header line, or None when it is not the header."""
        starts, pos = [], 0
        for field in self.header_fields:
            found = header.find(field, pos)
            if found < 0:
                return None
            starts.append(found)
            pos = found + len(field)
        if self._opts["right_justified"]:
            ends = [s + len(f) for s, f in zip(starts, self.header_fields)]
            return [(ends[i - 1] if i else 0, ends[i] if i < len(ends) - 1 else None) for i in range(len(ends))]
        return [(starts[i], starts[i + 1] if i < len(starts) - 1 else None) for i in range(len(starts))]

    def _cells(self, line, columns):
        delimiter = self._opts["delimiter"]
        if delimiter:
            cells = [c.strip() for c in re.split(delimiter, line.strip())]
            cells += [""] * (len(self.header_fields) - len(cells))
            return cells[:len(self.header_fields)]
        return [line[a:b].strip() if b is not None else line[a:].strip() for a, b in columns]

    def _is_header(self, line):
        delimiter = self._opts["delimiter"]
        if delimiter:
            return [c.strip() for c in re.split(delimiter, line.strip())][:len(self.header_fields)] == \
                self.header_fields
        return self._columns(line) is not None

    def _parse_table(self, lines, table):
        for at, line in enumerate(lines):
            if self._is_header(line):
                break
        else:
            return
        columns = None if self._opts["delimiter"] else self._columns(lines[at])
        rows = lines[at + 1:]
        skip_header, terminal = self._opts["skip_header"], self._opts["table_terminal_pattern"]
        if skip_header:
            for k, line in enumerate(rows):
                if re.search(skip_header, line):
                    rows = rows[k + 1:]
                    break
        for line in rows:
            if terminal and re.search(terminal, line):
                break
            if not line.strip():
                continue
            cells = self._cells(line, columns)
            if not any(cells):
                continue
            level = table
            for i in self._index_list[:-1]:
                level = level.setdefault(cells[i], {})
            level[cells[self._index_list[-1]]] = dict(zip(self._labels, cells))

    def __str__(self):
        return "%s(header_fields=%r)" % (type(self).__name__, getattr(self, "header_fields", None))
