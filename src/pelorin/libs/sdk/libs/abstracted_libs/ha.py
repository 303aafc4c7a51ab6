"""Debug plugins of a device (`HA`): copied from the file-transfer server onto the device."""

import posixpath
import re

# one plain file name: what the device's delete command is given, and nothing else
_PLAIN = re.compile(r"^[A-Za-z0-9_+][A-Za-z0-9._+-]*$")


class HA(object):
    """The device's debug-plugin handling. `filetransfer` is the device's file utility; the
    file-transfer server is the one of the device's `filetransfer_attributes`."""

    def __init__(self, device, filetransfer=None):
        self.device = device
        self.filetransfer = filetransfer

    def plugin_destination(self, name):
        """Where the plugin `name` goes on the device; an operating system without debug plugins
        says so."""
        raise NotImplementedError("Devices of os '%s' take no debug plugin"
                                  % getattr(self.device, "os", None))

    def get_debug_plugin(self, debug_plugin):
        """Copy the plugin file `debug_plugin` (its file name is looked up on the file-transfer
        server, under the server's `path`) onto the device; returns its name on the device."""
        name = posixpath.basename(str(debug_plugin).replace("\\", "/"))
        if not _PLAIN.match(name) or name in (".", ".."):
            raise ValueError("The debug plugin %r is not a plain file name" % (debug_plugin,))
        destination = self.plugin_destination(name)
        attributes = getattr(self.device, "filetransfer_attributes", None) or {}
        address, protocol = attributes.get("server_address"), attributes.get("protocol")
        if not address or not protocol:
            raise ValueError("Device '%s' has no file-transfer server to copy the debug plugin from"
                             % getattr(self.device, "name", self.device))
        path = (attributes.get("path") or "").strip("/")
        source = "%s://%s/%s" % (protocol, address, "/".join(p for p in (path, name) if p))
        if self.filetransfer is None:
            raise ValueError("Device '%s' has no file utility" % getattr(self.device, "name", self.device))
        self.filetransfer.copyfile(source=source, destination=destination, device=self.device)
        return name
