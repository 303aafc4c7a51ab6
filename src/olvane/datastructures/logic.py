"""Stand-in: olvane.datastructures.logic, logic tests over regular expressions (And, Or, Not) and their text form."""

import re


class LogicTest(object):
    """Base of the logic tests: a callable that tells whether a value satisfies its operands."""

    def __init__(self, *items):
        self.items = items

    def __call__(self, value):
        raise NotImplementedError

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(repr(i) for i in self.items))


def _test(item, value):
    """One operand against one value: a logic test or callable is called, a text is a regular expression
    searched in the value's text form, anything else is compared for equality."""
    if callable(item):
        return bool(item(value))
    if isinstance(item, str):
        if value is None:
            return False
        return re.search(item, str(value)) is not None
    return item == value


class And(LogicTest):
    """True when every operand matches."""

    def __call__(self, value):
        return all(_test(item, value) for item in self.items)


class Or(LogicTest):
    """True when any operand matches."""

    def __call__(self, value):
        return any(_test(item, value) for item in self.items)


class Not(LogicTest):
    """True when no operand matches."""

    def __call__(self, value):
        return not any(_test(item, value) for item in self.items)


_TOKEN = re.compile(r"\s*(?:(?P<op>And|Or|Not)\s*\(|(?P<close>\))|(?P<comma>,)|"
                    r"(?P<str>'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\"))")


def logic_str(text):
    """Parse a logic text such as "Or('a', Not('b'))" into its logic test.

    Only And, Or, Not and quoted texts are accepted; anything else raises ValueError."""
    import ast

    pos = 0
    text = text.strip()

    def parse_expr():
        nonlocal pos
        m = _TOKEN.match(text, pos)
        if not m:
            raise ValueError("Invalid logic string %r at position %d" % (text, pos))
        if m.group("str"):
            pos = m.end()
            return ast.literal_eval(m.group("str"))
        if m.group("op"):
            op = {"And": And, "Or": Or, "Not": Not}[m.group("op")]
            pos = m.end()
            args = []
            while True:
                m2 = _TOKEN.match(text, pos)
                if m2 and m2.group("close"):
                    pos = m2.end()
                    break
                args.append(parse_expr())
                m2 = _TOKEN.match(text, pos)
                if m2 and m2.group("comma"):
                    pos = m2.end()
                    continue
                if m2 and m2.group("close"):
                    pos = m2.end()
                    break
                raise ValueError("Invalid logic string %r at position %d" % (text, pos))
            return op(*args)
        raise ValueError("Invalid logic string %r at position %d" % (text, pos))

    result = parse_expr()
    if text[pos:].strip():
        raise ValueError("Invalid logic string %r: unexpected text at position %d" % (text, pos))
    return result


__all__ = ["LogicTest", "And", "Or", "Not", "logic_str"]
