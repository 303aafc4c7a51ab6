"""Helpers shared by the APIs of every operating system."""


def config_text_to_dict(config):
    """Turn indented configuration text into a nested dictionary.

    Every line is a key; the lines indented below it are its children; a line without
    children maps to an empty dictionary. Blank lines and comment lines (beginning with
    "!" or "#") are left out.
    """
    root = {}
    stack = [(-1, root)]
    for raw in config.splitlines():
        line = raw.rstrip()
        text = line.strip()
        if not text or text.startswith(("!", "#")):
            continue
        indent = len(line) - len(line.lstrip())
        while stack[-1][0] >= indent:
            stack.pop()
        node = stack[-1][1].setdefault(text, {})
        stack.append((indent, node))
    return root


def parse_table(output, columns):
    """Rows of a table printed with a header line: a list of dictionaries keyed by `columns`.

    Lines before the header (the first line whose first word is columns' first name, case
    ignored) and lines with fewer fields than columns are skipped; extra fields join the last
    column.
    """
    rows = []
    seen_header = False
    for line in output.splitlines():
        fields = line.split()
        if not fields:
            continue
        if not seen_header:
            seen_header = fields[0].lower() == columns[0].lower()
            continue
        if len(fields) < len(columns):
            continue
        head = fields[:len(columns) - 1]
        head.append(" ".join(fields[len(columns) - 1:]))
        rows.append(dict(zip(columns, head)))
    return rows
