"""The show command whose output is a moraine device's configuration snapshot."""


class ConfigureSnapshotCommand(object):
    """`command`: the text that prints the running configuration."""

    command = "show running-config"
