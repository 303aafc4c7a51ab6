"""Stand-in: wirelet.eal.dialogs, statements and dialogs that answer prompts a command raises on the device."""

import re

_ACTION = re.compile(r"^(sendline|send)\((.*)\)$", re.S)


class Statement(object):
    """When the device output matches `pattern`, run `action`.

    `action` is a text "sendline(x)" / "send(x)", or None. `loop_continue` true keeps answering the
    dialog's prompts after this one, false ends the dialog here (the command still runs to its end);
    `continue_timer` true restarts the command's time-out after a match."""

    def __init__(self, pattern, action=None, loop_continue=False, continue_timer=True):
        self.pattern = pattern
        self.regex = re.compile(pattern, re.S | re.M)
        self.action = action
        self.loop_continue = loop_continue
        self.continue_timer = continue_timer

    def reply_text(self):
        """The text that the action sends, or None for no action."""
        if self.action is None:
            return None
        m = _ACTION.match(str(self.action).strip())
        if not m:
            raise ValueError("unknown statement action %r" % self.action)
        text = m.group(2)
        return text + "\n" if m.group(1) == "sendline" else text

    def run(self, spawn):
        """Perform the action on the connection kind `spawn` (which offers `send(text)`)."""
        text = self.reply_text()
        if text is not None:
            spawn.send(text)

    def __repr__(self):
        return "Statement(pattern=%r, action=%r, loop_continue=%r)" % (
            self.pattern, self.action, self.loop_continue)


class Dialog(object):
    """An ordered list of statements."""

    def __init__(self, statements=None):
        self.statements = []
        for st in statements or []:
            self.append(st)

    def append(self, statement):
        if not isinstance(statement, Statement):
            raise TypeError("a dialog holds Statement objects, not %r" % (statement,))
        self.statements.append(statement)

    def __iter__(self):
        return iter(self.statements)

    def __len__(self):
        return len(self.statements)

    def match(self, text):
        """The first statement whose pattern is found in `text`, with its match, or (None, None)."""
        for st in self.statements:
            m = st.regex.search(text)
            if m:
                return st, m
        return None, None
