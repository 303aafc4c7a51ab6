"""moraine: show running-config."""

from pelorin.lexica import Lexica

from . import utils


class ShowRunningConfig(Lexica):
    """Parser for show running-config: each configuration line maps to the lines indented below it"""

    cli_command = "show running-config"
    exclude = []

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        return utils.show_running_config(output)
