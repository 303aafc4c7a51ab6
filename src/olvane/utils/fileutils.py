"""Stand-in: olvane.utils.fileutils, `FileUtils`, the file copies of a device from a file server over HTTP."""

import shlex
import urllib.parse
import urllib.request


class FileUtils(object):
    """The file utility of one device. `copyfile` fetches `source` (an http:// address of a file
    server) and applies it: to "running-config" it is configured on the device; any other
    destination is a file that the device writes (on a `linux` device through its own shell)."""

    def __init__(self, device=None):
        self.device = device

    @classmethod
    def from_device(cls, device, **kwargs):
        return cls(device=device)

    def _fetch(self, source, timeout):
        parts = urllib.parse.urlsplit(source)
        if parts.scheme != "http":
            raise ValueError("Cannot copy from '%s': only http:// sources are served" % source)
        # the server path is taken as given ("//cfg" is the file /cfg on the server)
        url = urllib.parse.urlunsplit(("http", parts.netloc, "/" + parts.path.lstrip("/"), "", ""))
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.read().decode("utf-8")

    def copyfile(self, source, destination, device=None, invalid=None, vrf=None, timeout=60, **kwargs):
        device = device if device is not None else self.device
        text = self._fetch(source, timeout)
        for pattern in invalid or ():
            if pattern in text:
                raise ValueError("Copy of '%s' holds the invalid text %r" % (source, pattern))
        if destination in ("running-config", ""):
            device.configure(text)
        elif getattr(device, "os", None) == "linux":
            device.execute("printf '%%s' %s > %s" % (shlex.quote(text), shlex.quote(destination)))
        else:
            with open(destination, "w") as handle:
                handle.write(text)
        return destination
