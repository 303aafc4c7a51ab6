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


def parse_table(output, first_column="Interface"):
    """Rows of a table printed under a header line, as dictionaries keyed by the header's names.

    The header is the first line whose first word is `first_column` (case ignored); lines before
    it and lines with fewer fields than the header are skipped; extra fields join the last
    column.
    """
    rows = []
    columns = None
    for line in output.splitlines():
        fields = line.split()
        if not fields:
            continue
        if columns is None:
            if fields[0].lower() == first_column.lower():
                columns = fields
            continue
        if len(fields) < len(columns):
            continue
        head = fields[:len(columns) - 1]
        head.append(" ".join(fields[len(columns) - 1:]))
        rows.append(dict(zip(columns, head)))
    return rows


def interface_address(row):
    """The address of a row of an interface table, without its prefix length (None if none)."""
    address = row.get("Address", row.get("IP-Address"))
    if not address or address == "unassigned":
        return None
    return address.split("/")[0]
