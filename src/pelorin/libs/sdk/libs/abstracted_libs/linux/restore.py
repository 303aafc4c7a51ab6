"""Saving and restoring the configuration snapshot of Linux hosts."""

import shlex

from .._files import plain_file_name
from .configure_snapshot_command import ConfigureSnapshotCommand


class Restore(object):
    """Configuration snapshot files on a Linux host."""

    def save_configuration_to_file(self, device, file_name, default_dir):
        """Write the host's configuration snapshot into `file_name` in the directory
        `default_dir` ("~" is the connected user's home). Raises when the shell reports a failure."""
        plain_file_name(file_name)
        if default_dir == "~" or default_dir.startswith("~/"):
            target = '"$HOME"' + shlex.quote(default_dir[1:] + "/" + file_name)
        else:
            target = shlex.quote(default_dir.rstrip("/") + "/" + file_name)
        output = device.execute("%s > %s && echo saved || echo failed"
                                % (ConfigureSnapshotCommand.command, target))
        if output.strip().splitlines()[-1:] != ["saved"]:
            raise OSError("Could not save the configuration to %s: %s" % (target, output.strip()))
        return output
