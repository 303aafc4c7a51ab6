"""Stand-in: olvane.utils.fileutils, `FileUtils`, the file copies of a device from a file server over HTTP."""

import base64
import re
import secrets
import shlex
import urllib.parse
import urllib.request

# a linux device answers the password prompt of a copy with this text before it
_PASSWORD_PROMPT = "File server password: "
# a file on a network device's own file system: "flash:name"
_DEVICE_FILE = re.compile(r"^[A-Za-z][A-Za-z0-9]*:[^\s:]+$")


class FileUtils(object):
    """The file utility of one device. `copyfile` fetches `source` (an http:// address of a file
    server) and applies it: to "running-config" it is configured on the device; any other
    destination is a file that the device writes.

    On a `linux` device the copy runs through the device's own shell (curl fetches the file there).
    When the device's `filetransfer_attributes` name the server and hold a password, the copy
    authenticates with it; the password never appears in a command or a log line."""

    def __init__(self, device=None):
        self.device = device

    @classmethod
    def from_device(cls, device, **kwargs):
        return cls(device=device)

    @staticmethod
    def _url(source):
        parts = urllib.parse.urlsplit(source)
        if parts.scheme != "http":
            raise ValueError("Cannot copy from '%s': only http:// sources are served" % source)
        # the server path is taken as given ("//cfg" is the file /cfg on the server)
        return urllib.parse.urlunsplit(("http", parts.netloc, "/" + parts.path.lstrip("/"), "", ""))

    @staticmethod
    def _credentials(device, url):
        """(username, password) of the device's file-transfer settings for the server of `url`."""
        attributes = getattr(device, "filetransfer_attributes", None) or {}
        password = attributes.get("password")
        if password is None:
            return None
        if str(attributes.get("server_address")) != urllib.parse.urlsplit(url).netloc:
            return None
        return (str(attributes.get("username") or ""), str(password))

    def _fetch(self, url, credentials, timeout):
        request = urllib.request.Request(url)
        if credentials is not None:
            token = base64.b64encode(("%s:%s" % credentials).encode("utf-8")).decode("ascii")
            request.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.read().decode("utf-8")

    @staticmethod
    def _check(source, text, invalid):
        for pattern in invalid or ():
            if pattern in text:
                raise ValueError("Copy of '%s' holds the invalid text %r" % (source, pattern))

    def copyfile(self, source, destination, device=None, invalid=None, vrf=None, timeout=60, **kwargs):
        device = device if device is not None else self.device
        url = self._url(source)
        credentials = self._credentials(device, url)
        if getattr(device, "os", None) == "linux":
            return self._copy_through_shell(device, source, url, destination, credentials, invalid, timeout)
        if _DEVICE_FILE.match(str(destination)) and destination != "running-config":
            return self._copy_by_device(device, url, destination, credentials, timeout)
        text = self._fetch(url, credentials, timeout)
        self._check(source, text, invalid)
        if destination in ("running-config", ""):
            device.configure(text)
        else:
            # a new file of its owner's in the destination's directory (a configuration may hold
            # secrets): a link found there is replaced, never followed
            from wirelet.files import safe_open
            with safe_open(destination, "w") as handle:
                handle.write(text)
        return destination

    @staticmethod
    def _copy_by_device(device, url, destination, credentials, timeout):
        """A network device fetches into its own file system with its `copy` command; it asks for
        the server's password and for the destination file name, which are answered here."""
        from wirelet.eal.dialogs import Dialog, Statement
        statements = [Statement(pattern=r"Destination filename \[[^\]\n]*\]\?\s*$", action="sendline()",
                                loop_continue=True, continue_timer=False)]
        if credentials is not None:
            parts = urllib.parse.urlsplit(url)
            user = urllib.parse.quote(credentials[0], safe="")
            url = urllib.parse.urlunsplit((parts.scheme, "%s@%s" % (user, parts.netloc), parts.path, "", ""))
            statements.insert(0, Statement(pattern=r"[Pp]assword:\s*$", action="sendline(%s)" % credentials[1],
                                           loop_continue=True, continue_timer=False))
        device.execute("copy %s %s" % (url, destination), reply=Dialog(statements), timeout=int(timeout))
        return destination

    def _copy_through_shell(self, device, source, url, destination, credentials, invalid, timeout):
        """curl on the device fetches the file into a temporary file there; its text is then
        configured (running-config) or the file moved to `destination`."""
        q = shlex.quote
        temp = device.execute("mktemp").strip()
        if not temp or "\n" in temp:
            raise RuntimeError("Could not make a temporary file on %s for the copy of '%s'"
                               % (getattr(device, "name", device), source))
        try:
            fetch = "curl -fsS --max-time %d -o %s %s" % (int(timeout), q(temp), q(url))
            if credentials is not None:
                # the password is typed at a prompt (the shell does not echo it) into a shell
                # variable and handed to curl on its standard input: no command line holds it
                from wirelet.eal.dialogs import Dialog, Statement
                var = "PELORIN_COPY_%s" % secrets.token_hex(4).upper()
                user = "%s:%s" % credentials
                escaped = user.replace("\\", "\\\\").replace('"', '\\"')
                dialog = Dialog([Statement(pattern=re.escape(_PASSWORD_PROMPT) + r"$",
                                           action="sendline(%s)" % escaped,
                                           loop_continue=False, continue_timer=False)])
                device.execute("printf %s; IFS= read -r %s" % (q(_PASSWORD_PROMPT), var), reply=dialog)
                fetch = ("printf 'user = \"%%s\"\\n' \"$%s\" | curl -K - -fsS --max-time %d -o %s %s; "
                         "status=$?; unset %s; echo \"copy status $status\""
                         % (var, int(timeout), q(temp), q(url), var))
            else:
                fetch += "; echo \"copy status $?\""
            output = device.execute(fetch, timeout=int(timeout) + 10)
            last = output.strip().splitlines()[-1] if output.strip() else ""
            if last != "copy status 0":
                detail = "\n".join(output.strip().splitlines()[:-1]) or last
                raise RuntimeError("Copy of '%s' to %s failed: %s"
                                   % (source, getattr(device, "name", device), detail))
            text = device.execute("cat %s" % q(temp))
            self._check(source, text, invalid)
            if destination in ("running-config", ""):
                device.configure(text)
            else:
                device.execute("mv -f %s %s" % (q(temp), q(destination)))
        finally:
            device.execute("rm -f %s" % q(temp))
        return destination
