"""linux: uname -a."""

from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import Optional

from . import utils


class UnameSchema(Lexica):
    """Schema for uname -a"""

    schema = {
        "kernel_name": str,
        "hostname": str,
        "kernel_release": str,
        "kernel_version": str,
        Optional("machine"): str,
        Optional("processor"): str,
        Optional("hardware_platform"): str,
        Optional("operating_system"): str,
    }


class Uname(UnameSchema):
    """Parser for uname -a"""

    cli_command = "uname -a"
    exclude = []

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        return utils.uname_a(output)
