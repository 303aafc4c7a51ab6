"""Stand-in: wirelet.screen, what a terminal shows of a device's output, cleaned a piece at a time."""

import codecs
import re

# A whole text is cleaned in pieces of this many characters: whatever the text holds (one endless
# line, a million carriage returns, one escape sequence that never ends), a piece costs a bounded
# number of objects, and what is kept between pieces is the line being written and the start of an
# escape sequence that the end of a piece cut.
PIECE = 1 << 16
# The line being written is kept in blocks of this many characters: overwriting part of a long line
# rewrites the block or two it touches, never the whole line.
_BLOCK = 1 << 16

# Escape sequences, each dropped whole: colours, cursor moves and modes; window titles and other
# commands (ended by BEL or ST); device control and other strings (ended by ST); two-character
# escapes. A sequence that is not finished by its end drops only its first two characters and what
# followed them is shown; an escape character that starts none of these is dropped alone.
_ESCAPES = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]"
                      r"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"
                      r"|\x1b[PX^_][^\x1b]*\x1b\\"
                      r"|\x1b[ -/]*[0-~]"
                      r"|\x1b")
# The start of an escape sequence at the end of a piece that what comes next may still finish. Its
# body holds no escape character but at its start and, for a string, the first one of its end: it
# starts at the last escape character, or at the one before when that one ends the piece.
_UNFINISHED = re.compile(r"\x1b(?:\[[0-?]*[ -/]*|\][^\x07\x1b]*\x1b?|[PX^_][^\x1b]*\x1b?|[ -/]*)\Z")
# how each part of a sequence that a piece left unfinished goes on
_CSI_BODY = re.compile(r"([0-?]*)([ -/]*)")
_INTERMEDIATES = re.compile(r"[ -/]*")
_OSC_BODY = re.compile(r"[^\x07\x1b]*")
_STRING_BODY = re.compile(r"[^\x1b]*")
# the whole lines of a piece that a carriage return or a backspace rewrites
_REWRITTEN = re.compile(r"^[^\n\r\b]*[\r\b][^\n]*", re.M)
# a character and the backspace after it (the next character overwrites it)
_OVERSTRUCK = re.compile(r"[^\x08]\x08")


def _strike(cells, col, stretch):
    """Write `stretch` (text and backspaces, no carriage return) over the list of characters `cells`
    from column `col`; returns the column it ends at. A backspace goes one column back (none at the
    first); a character overwrites the column it is at, or adds one at the end."""
    for i, run in enumerate(stretch.split("\b")):
        if i and col:
            col -= 1
        if run:
            cells[col:col + len(run)] = run
            col += len(run)
    return col


def _overwrite(line, col, stretch):
    """`line` with `stretch` (text and backspaces) written over it from column `col` (at most its
    length), and the column it ends at."""
    if "\b" in stretch:
        rest = stretch.lstrip("\b")
        col = max(col - (len(stretch) - len(rest)), 0)
        stretch = rest
        if "\b\b" in stretch:
            # it reaches no further back than one column a backspace, no further on than one a character
            back = stretch.count("\b")
            start, end = max(col - back, 0), min(len(line), col + len(stretch) - back)
            cells = list(line[start:end])
            col = start + _strike(cells, col - start, stretch)
            return line[:start] + "".join(cells) + line[end:], col
        if "\b" in stretch:
            # each backspace follows a character, which the next character overwrites: the cursor
            # never goes back past where the stretch started
            back = stretch.endswith("\b")
            stretch = _OVERSTRUCK.sub("", stretch[:-1] if back else stretch)
            end = col + len(stretch)
            return line[:col] + stretch + line[end:], end - back
    end = col + len(stretch)
    return line[:col] + stretch + line[end:], end


def _alone(stretch):
    """What `stretch` (text and backspaces) leaves on an empty line, and the column it ends at."""
    if "\b" not in stretch:
        return stretch, len(stretch)
    return _overwrite("", 0, stretch)


def _overlaid(stretches):
    """What stretches that each start at the first column (after a carriage return) leave, the later
    over the earlier, and the column the last ends at. A stretch that starts at the first column
    writes every column up to the widest it reaches, so that the last one to reach a column shows
    there: going back from the last, each earlier stretch shows only past where the later ones end
    (and one that a later one repeats shows nothing)."""
    shown, col = _alone(stretches[-1])
    widest = max(map(len, stretches))
    if len(shown) >= widest:
        return shown, col
    parts, reach, seen = [shown], len(shown), {stretches[-1]}
    for i in range(len(stretches) - 2, -1, -1):
        stretch = stretches[i]
        if len(stretch) <= reach or stretch in seen:
            continue
        seen.add(stretch)
        earlier = _alone(stretch)[0]
        if len(earlier) > reach:
            parts.append(earlier[reach:])
            reach = len(earlier)
            if reach >= widest:
                break
    return "".join(parts), col


class _Lines(dict):
    """Whole lines as a terminal shows them, each worked out once."""

    def __missing__(self, line):
        shown = self[line] = _overlaid(line.split("\r"))[0] if "\r" in line or "\b" in line else line
        return shown


def _shown_line(match):
    return _overlaid(match.group().split("\r"))[0]


class _Line(object):
    """The line being written: its characters, in blocks of _BLOCK, and the cursor's column."""

    __slots__ = ("blocks", "length", "col")

    def __init__(self):
        self.blocks, self.length, self.col = [], 0, 0

    def take(self):
        """The line's text, in blocks; the next line starts empty."""
        blocks = self.blocks
        self.blocks, self.length, self.col = [], 0, 0
        return blocks

    def _read(self, start, end):
        parts, k = [], start // _BLOCK
        while start < end:
            block = self.blocks[k]
            offset = start - k * _BLOCK
            part = block[offset:offset + end - start]
            parts.append(part)
            start += len(part)
            k += 1
        return "".join(parts)

    def _put(self, col, text):
        """Write `text` over the line from column `col` (at most its length); the cursor goes after it."""
        blocks, done, k = self.blocks, 0, col // _BLOCK
        offset = col - k * _BLOCK
        while done < len(text):
            size = min(_BLOCK - offset, len(text) - done)
            part = text[done:done + size]
            if k == len(blocks):
                blocks.append(part)
            else:
                block = blocks[k]
                blocks[k] = block[:offset] + part + block[offset + size:]
            done += size
            k += 1
            offset = 0
        self.col = col + len(text)
        self.length = max(self.length, self.col)

    def add(self, text):
        """Write `text` (no line end, no escape character) from the cursor on."""
        if "\r" not in text and "\b" not in text:
            self._put(self.col, text)
            return
        stretches = text.split("\r")
        first = stretches[0]
        if "\b" in first:
            # it reaches no further back than one column a backspace, no further on than one a character
            back = first.count("\b")
            start = max(self.col - back, 0)
            window = self._read(start, min(self.length, self.col + len(first) - back))
            window, col = _overwrite(window, self.col - start, first)
            self._put(start, window)
            self.col = start + col
        elif first:
            self._put(self.col, first)
        if len(stretches) > 1:
            shown, col = _overlaid(stretches[1:])
            self._put(0, shown)
            self.col = col


class Screen(object):
    """What a terminal shows of a text that comes in pieces: no escape sequences, and on each line a
    carriage return goes back to its first column and a backspace one column back, so that what
    follows overwrites what was there (a progress counter leaves its last state).

    `feed` takes each piece as it comes (text, or bytes in UTF-8: a character may be split between
    two pieces, as may an escape sequence) and returns the lines it finished, each with its line
    end; `end` returns the rest. What is kept between pieces is the line being written and the start
    of an unfinished escape sequence (a sequence that never ends is kept up to the end of the text,
    whose last part it then is, shown)."""

    def __init__(self):
        self._line = _Line()
        self._escape = None    # an unfinished escape sequence: [state, what it shows if it is none]
        self._decoder = None

    def feed(self, data):
        out = []
        self._feed(data, out)
        return "".join(out)

    def end(self):
        out = []
        self._end(out)
        return "".join(out)

    # the pieces of text, in a list that the caller joins once
    def _feed(self, data, out):
        if not isinstance(data, str):
            if self._decoder is None:
                self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
            data = self._decoder.decode(data)
        pos, size = 0, len(data)
        if self._escape is not None:
            pos = self._go_on(data, 0, out)
        while pos < size:
            last = data.rfind("\x1b", pos)
            if last < 0:
                self._text(data[pos:] if pos else data, out)
                return
            if last == size - 1:
                before = data.rfind("\x1b", pos, last)
                if before >= 0:
                    last = before
            cut = _UNFINISHED.search(data, last)
            end = size if cut is None else cut.start()
            self._text(_ESCAPES.sub("", data[pos:end]), out)
            if cut is None:
                return
            self._escape = ["escape", []]
            pos = self._go_on(data, end + 1, out)

    def _end(self, out):
        if self._decoder is not None:
            rest = self._decoder.decode(b"", True)
            self._decoder = None
            if rest:
                self._feed(rest, out)
        if self._escape is not None:
            # the text ended within it: it was none
            for part in self._escape[1]:
                self._text(part, out)
            self._escape = None
        out.extend(self._line.take())

    def _go_on(self, data, pos, out):
        """Go on with the unfinished escape sequence from `data[pos]`; returns where the text after
        it starts (the end of `data` while it is still unfinished)."""
        state, shows = self._escape
        size = len(data)
        while pos < size:
            if state == "escape":
                c = data[pos]
                if c == "[":
                    state, pos = "csi", pos + 1
                elif c == "]":
                    state, pos = "osc", pos + 1
                elif c in "PX^_":
                    state, pos = "string", pos + 1
                elif " " <= c <= "/":
                    state = "intermediates"
                else:
                    # a two-character escape, or an escape character that starts nothing
                    self._escape = None
                    return pos + 1 if "0" <= c <= "~" else pos
            elif state in ("csi", "csi-intermediates", "intermediates"):
                if state == "csi":
                    m = _CSI_BODY.match(data, pos)
                    if m.group(2):
                        state = "csi-intermediates"
                else:
                    m = _INTERMEDIATES.match(data, pos)
                if m.end() > pos:
                    shows.append(m.group())
                pos = m.end()
                if pos == size:
                    break
                self._escape = None
                if data[pos] >= ("0" if state == "intermediates" else "@") and data[pos] <= "~":
                    return pos + 1
                for part in shows:
                    self._text(part, out)
                return pos
            elif state in ("osc", "string"):
                m = (_OSC_BODY if state == "osc" else _STRING_BODY).match(data, pos)
                if m.end() > pos:
                    shows.append(m.group())
                pos = m.end()
                if pos == size:
                    break
                if data[pos] == "\x07":
                    self._escape = None
                    return pos + 1
                state, pos = state + "-escape", pos + 1
            else:  # a string's content and an escape character: the end of the string, if a backslash follows
                if data[pos] == "\\":
                    self._escape = None
                    return pos + 1
                # it was none: its content is shown, and the escape character starts another
                for part in shows:
                    self._text(part, out)
                state, shows = "escape", []
        self._escape = [state, shows]
        return size

    def _text(self, text, out):
        """Write `text` (no escape character) on the screen; the lines it ends go to `out`."""
        if not text:
            return
        if "\r" in text:
            text = text.replace("\r\n", "\n")
        first = text.find("\n")
        if first < 0:
            self._line.add(text)
            return
        if first:
            self._line.add(text[:first])
        out.extend(self._line.take())
        out.append("\n")
        last = text.rfind("\n")
        if last > first:
            lines = text[first + 1:last + 1]
            rewrites = lines.count("\r") + lines.count("\b")
            if rewrites * 4 > lines.count("\n"):
                # most lines are rewritten: each different line is worked out once
                lines = "\n".join(map(_Lines().__getitem__, lines.split("\n")))
            elif rewrites:
                lines = _REWRITTEN.sub(_shown_line, lines)
            out.append(lines)
        if last + 1 < len(text):
            self._line.add(text[last + 1:])


def shown(text, piece=PIECE):
    """`text` as a terminal shows it (see Screen), less the line end that closes its last line;
    cleaned `piece` characters at a time."""
    if "\x1b" not in text and "\r" not in text and "\b" not in text:
        return text[:-1] if text.endswith("\n") else text
    screen, out = Screen(), []
    for start in range(0, len(text), piece):
        screen._feed(text[start:start + piece], out)
    screen._end(out)
    while out and not out[-1]:
        out.pop()
    if out and out[-1].endswith("\n"):
        out[-1] = out[-1][:-1]
    return "".join(out)
