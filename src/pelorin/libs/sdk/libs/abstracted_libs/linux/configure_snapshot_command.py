"""The command whose output is a Linux host's configuration snapshot."""


class ConfigureSnapshotCommand(object):
    """`command`: the interfaces with their state and addresses, one line each (what a test
    configures on a host and expects to find unchanged at the end)."""

    command = "ip -br addr show"
