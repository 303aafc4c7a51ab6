{%- set cls = cookiecutter.parser_name | replace("-", "_") | replace(".", "_") -%}
"""{{ cookiecutter.quarvel_OS }}: {{ cookiecutter.parser_name }}."""

import re

from pelorin.lexica import Lexica


class {{ cls }}Schema(Lexica):
    """Schema of {{ cookiecutter.parser_name }}"""

    schema = {
        "lines": {
            int: {"text": str},
        },
    }


class {{ cls }}({{ cls }}Schema):
    """Parser of {{ cookiecutter.parser_name }}"""

    cli_command = "show example"
    # a class attribute, so that a parser named like a module name of this file still finds it
    line_re = re.compile(r"^(?P<text>\S.*)$")

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        parsed = {}
        for number, line in enumerate(output.splitlines(), start=1):
            m = self.line_re.match(line.strip())
            if m:
                parsed.setdefault("lines", {})[number] = {"text": m.group("text")}
        return parsed
