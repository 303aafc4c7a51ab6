"""Stand-in: olvane.utils.yaml, the framework's YAML loading."""

from .checked import YamlFileError, load_file, load_text, max_file_size, regular_file_problem

__all__ = ("YamlFileError", "load_file", "load_text", "max_file_size", "regular_file_problem")
