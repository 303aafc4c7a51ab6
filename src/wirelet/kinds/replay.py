"""Stand-in: wirelet.kinds.replay, a device played back from a YAML recording."""

import time

from olvane.utils.yaml import checked

from ..core.errors import AnswerTooLargeError, RecordingError, SubCommandFailure, TimeoutError, rejection
from ..settings import describe_size

DEFAULT_INVALID = "% Invalid input detected at '^' marker."

# recordings are read as every YAML file is, within its limits, with libyaml's parser when the yaml
# package has it (a connect reads its recording each time)
_RECORDING_KEYS = {"hostname", "os", "platform", "type", "prompt", "config_prompt", "invalid",
                   "error_patterns", "configure_error_patterns", "commands", "config", "description"}
_ENTRY_KEYS = {"output", "delay", "rejected", "dialog"}
_CONFIG_KEYS = {"errors", "outputs"}


def normalize(command):
    """A command as the recording keys it: surrounding blanks removed, runs of blanks squeezed."""
    return " ".join(str(command).split())


def _text(value):
    """A recorded output as the connection returns it: text, without the final line end."""
    value = "" if value is None else str(value)
    return value[:-1] if value.endswith("\n") else value


def load_recording(path):
    """Read and check a recording; RecordingError names the file and the item at fault."""
    try:
        data = checked.load_file(path, "Recording")
    except checked.YamlFileError as e:
        if e.reason == "read":
            raise RecordingError("Cannot read recording %s: %s"
                                 % (path, e.detail.replace("cannot be read: ", "", 1))) from None
        raise RecordingError(str(e)) from None
    if not isinstance(data, dict):
        raise RecordingError("Recording %s: the top level must be a mapping" % path)
    unknown = sorted(set(data) - _RECORDING_KEYS)
    if unknown:
        raise RecordingError("Recording %s: unknown key %r (known keys: %s)"
                             % (path, unknown[0], ", ".join(sorted(_RECORDING_KEYS))))
    commands = data.get("commands") or {}
    if not isinstance(commands, dict):
        raise RecordingError("Recording %s: 'commands' must map command texts to outputs" % path)
    table = {}
    for command, entry in commands.items():
        key = normalize(command)
        if entry is None:
            entry = {"output": ""}
        elif isinstance(entry, str):
            entry = {"output": entry}
        elif isinstance(entry, dict):
            _check_entry(path, command, entry)
        else:
            raise RecordingError("Recording %s: command %r must map to an output text" % (path, command))
        if key in table:
            raise RecordingError("Recording %s: command %r is recorded twice" % (path, command))
        table[key] = entry
    data = dict(data)
    for name in ("error_patterns", "configure_error_patterns"):
        patterns = data.get(name) or []
        patterns = [patterns] if isinstance(patterns, str) else patterns
        if not isinstance(patterns, list) or not all(isinstance(p, str) for p in patterns):
            raise RecordingError("Recording %s: %r must be a list of regular expressions" % (path, name))
        data[name] = patterns
    config = data.get("config") or {}
    if not isinstance(config, dict) or set(config) - _CONFIG_KEYS:
        raise RecordingError("Recording %s: 'config' may only hold %s" % (path, ", ".join(sorted(_CONFIG_KEYS))))
    for name in _CONFIG_KEYS:
        lines = config.get(name) or {}
        if not isinstance(lines, dict):
            raise RecordingError("Recording %s: 'config' %r must map configuration lines to texts" % (path, name))
        config[name] = {normalize(line): text for line, text in lines.items()}
    data["commands"] = table
    data["config"] = {k: config[k] for k in _CONFIG_KEYS}
    return data


def _check_entry(path, command, entry):
    def bad(problem):
        raise RecordingError("Recording %s: command %r %s" % (path, command, problem))
    unknown = sorted(set(entry) - _ENTRY_KEYS)
    if unknown:
        bad("has unknown key %r" % unknown[0])
    if entry.get("output") is not None and not isinstance(entry["output"], str):
        bad("has an 'output' that is not a text")
    delay = entry.get("delay")
    if delay is not None and (isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0):
        bad("has a 'delay' that is not a number of seconds")
    dialog = entry.get("dialog") or []
    if not isinstance(dialog, list) or not all(isinstance(step, dict) and isinstance(step.get("prompt"), str)
                                               for step in dialog):
        bad("has a 'dialog' that is not a list of steps with a 'prompt' text")


class ReplayKind(object):
    """Answers commands from a recording: prompts, command -> output, the device's error text for
    a command it does not know, and the configuration lines it was sent (`configured`)."""

    name = "replay"

    def __init__(self, connection, description):
        path = description.get("recording")
        if not path:
            raise RecordingError("Connection %r of %r: a replay connection needs 'recording'"
                                 % (connection.via, connection.hostname))
        self.path = path
        self.connection = connection
        self.recording = None
        self.configured = []
        self.executed = []

    # lifecycle
    def start(self, timeout):
        self.recording = load_recording(self.path)

    def stop(self):
        self.recording = None

    @property
    def alive(self):
        return self.recording is not None

    # facts learnt while connecting
    def hostname(self):
        return self.recording.get("hostname")

    def os(self):
        return self.recording.get("os")

    def initial_settings(self):
        rec = self.recording
        return {"ERROR_PATTERN": rec["error_patterns"], "CONFIGURE_ERROR_PATTERN": rec["configure_error_patterns"]}

    def send(self, text):
        """Dialog answers are recorded; a replayed device takes no free input."""
        self.executed.append(("send", text))

    def _wait(self, entry, command, timeout):
        delay = float(entry.get("delay") or 0)
        if delay > timeout:
            time.sleep(max(timeout, 0))
            raise TimeoutError("Command '%s' timed out after %s seconds" % (command, timeout),
                               command=command, timeout=timeout)
        if delay:
            time.sleep(delay)

    def _run_dialog(self, entry, command, dialog):
        for step in entry.get("dialog") or []:
            prompt = step.get("prompt", "")
            statement, _ = (dialog.match(prompt) if dialog is not None else (None, None))
            if statement is None:
                raise SubCommandFailure(
                    "Command '%s': no reply given for the device prompt %r" % (command, prompt),
                    command=command, output=prompt)
            statement.run(self)
            if not statement.loop_continue:
                dialog = None  # the dialog ends with this answer: a later prompt gets none
            want = step.get("reply")
            sent = statement.reply_text()
            if want is not None and sent is not None and sent.strip() != str(want).strip():
                # neither reply is shown: the prompt may ask for a password
                raise SubCommandFailure(
                    "Command '%s': the reply given at the device prompt %r is not the one it expects"
                    % (command, prompt), command=command, output=prompt)

    def _bounded(self, command, output):
        """`output`, unless it passes the connection's answer limit (then AnswerTooLargeError, as a
        real device's answer would give, carrying its start up to the limit)."""
        limit = self.connection.answer_limit()
        if len(output) * 4 > limit:
            data = output.encode("utf-8", "surrogatepass")
            if len(data) > limit:
                raise AnswerTooLargeError(
                    "the answer to '%s' on %s passed %s" % (command, self.connection.hostname,
                                                             describe_size(limit)),
                    command=command, output=data[:limit].decode("utf-8", "ignore"), limit=limit)
        return output

    def run(self, command, timeout, dialog=None):
        """The recorded output (an empty command gives no output unless recorded); SubCommandFailure with the device's error text for an unknown
        command; TimeoutError when the recorded delay exceeds `timeout`."""
        key = normalize(command)
        self.executed.append(("exec", key))
        entry = self.recording["commands"].get(key)
        if entry is None and not key:
            # an empty line only brings the prompt back, as on the device itself
            return ""
        if entry is None:
            invalid = _text(self.recording.get("invalid") or DEFAULT_INVALID)
            raise rejection(command, self.connection.hostname, invalid)
        self._wait(entry, command, timeout)
        self._run_dialog(entry, command, dialog)
        output = self._bounded(command, _text(entry.get("output")))
        if entry.get("rejected"):
            raise rejection(command, self.connection.hostname, output)
        return output

    def configure_line(self, line, timeout):
        key = normalize(line)
        error = self.recording["config"]["errors"].get(key)
        if error is not None:
            raise rejection(line, self.connection.hostname, self._bounded(line, _text(error)))
        self.configured.append(key)
        return self._bounded(line, _text(self.recording["config"]["outputs"].get(key)))
