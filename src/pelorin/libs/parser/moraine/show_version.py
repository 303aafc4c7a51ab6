"""moraine: show version."""

from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import Optional

from . import utils


class ShowVersionSchema(Lexica):
    """Schema for show version"""

    schema = {
        "version": {
            "os": str,
            "version": str,
            Optional("build"): str,
            "hostname": str,
            "platform": str,
            Optional("serial"): str,
            Optional("uptime"): str,
            Optional("last_reload_reason"): str,
            Optional("memory"): {"total_mb": int, "free_mb": int},
            Optional("image"): str,
        }
    }


class ShowVersion(ShowVersionSchema):
    """Parser for show version"""

    cli_command = "show version"
    exclude = ["uptime", "free_mb"]

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        return utils.show_version(output)
