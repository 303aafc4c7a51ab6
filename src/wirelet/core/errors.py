"""Stand-in: the connection library's errors."""


class SubCommandFailure(Exception):
    """A command sent to a device failed: the device rejected it or an error pattern matched.

    `command` is the command text, `output` what the device printed, `patterns` the error
    patterns that matched (empty when the device itself rejected the command)."""

    def __init__(self, *args, command=None, output=None, patterns=None):
        super().__init__(*args)
        self.command = command
        self.output = output
        self.patterns = list(patterns or [])


def rejection(command, hostname, output, text=None):
    """The failure of a command that the device refused: names the command and the device and
    carries the device's text (`text` when the device printed nothing of its own)."""
    return SubCommandFailure("Command '%s' was rejected by %s: %s" % (command, hostname, output or text),
                             command=command, output=output)


class ConnectionError(Exception):  # noqa: A001 - the library's own name
    """A connection could not be established or was lost."""


class TimeoutError(Exception):  # noqa: A001 - the library's own name
    """A command did not finish within its time-out ("... timed out after N seconds").

    It is not a `SubCommandFailure`: the device did not reject the command, it did not answer in
    time, and callers that turn a rejected command into their own error let a time-out through as
    it is. `command` is the command text, `output` what the device printed before the time-out,
    `timeout` the time-out in seconds."""

    def __init__(self, *args, command=None, output=None, timeout=None):
        super().__init__(*args)
        self.command = command
        self.output = output
        self.timeout = timeout
        self.patterns = []


class AnswerTooLargeError(Exception):
    """A command's answer passed the connection's size bound (`MAX_ANSWER_SIZE`): "the answer to
    'CMD' on DEVICE passed 64 MiB".

    Like a time-out, it is not a `SubCommandFailure`: the device did not reject the command. The
    command was interrupted on the device. `command` is the command text, `output` what had come
    up to the bound, `limit` the bound in bytes."""

    def __init__(self, *args, command=None, output=None, limit=None):
        super().__init__(*args)
        self.command = command
        self.output = output
        self.limit = limit
        self.patterns = []


class ConnectionClosedError(ConnectionError):
    """A command was sent on a connection that is not open."""


class RecordingError(ConnectionError, ValueError):
    """A device recording that cannot be used: the text names the file and the item at fault."""
