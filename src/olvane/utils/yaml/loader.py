"""Stand-in: olvane.utils.yaml.loader.Loader, which loads YAML files (optionally with %ENV{NAME} substitution)."""

import os
import re

from .checked import load_file

__all__ = ["Loader"]

_ENV = re.compile(r"%ENV\{(\w+)\}")


class Loader:
    """Loads YAML documents from files. With extensions on, %ENV{NAME} in text values is
    replaced by the environment variable NAME (an unset variable is an error)."""

    def __init__(self, enable_extensions=False):
        self.enable_extensions = enable_extensions

    def safe_load(self, path):
        """The document of the file `path`, read as every YAML file is (olvane.utils.yaml.checked:
        a regular file, within the limits of size, nesting and aliases)."""
        document = load_file(path, "YAML file")
        if self.enable_extensions:
            document = self._expand(document, path)
        return document

    def _expand(self, node, path):
        if isinstance(node, dict):
            return {self._expand(k, path): self._expand(v, path) for k, v in node.items()}
        if isinstance(node, list):
            return [self._expand(v, path) for v in node]
        if isinstance(node, str):
            def env(match):
                name = match.group(1)
                if name not in os.environ:
                    raise KeyError("%s: environment variable %s is not set" % (path, name))
                return os.environ[name]
            return _ENV.sub(env, node)
        return node
