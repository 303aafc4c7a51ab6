"""{{ cookiecutter.quarvel_OS }}: {{ cookiecutter.parser_name }}."""

import re

from pelorin.lexica import Lexica


class {{ cookiecutter.parser_name | replace("-", "_") | replace(".", "_") }}Schema(Lexica):
    """Schema of {{ cookiecutter.parser_name }}"""

    schema = {
        "lines": {
            int: {"text": str},
        },
    }


class {{ cookiecutter.parser_name | replace("-", "_") | replace(".", "_") }}({{ cookiecutter.parser_name | replace("-", "_") | replace(".", "_") }}Schema):
    """Parser of {{ cookiecutter.parser_name }}"""

    cli_command = "show example"

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        parsed = {}
        line_re = re.compile(r"^(?P<text>\S.*)$")
        for number, line in enumerate(output.splitlines(), start=1):
            m = line_re.match(line.strip())
            if m:
                parsed.setdefault("lines", {})[number] = {"text": m.group("text")}
        return parsed
