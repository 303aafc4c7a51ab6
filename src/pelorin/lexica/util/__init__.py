"""pelorin.lexica.util package: the schema engine, the parser exceptions and dictionary helpers."""

from pelorin.lexica.util.dictmerge import merge_dict  # noqa: F401
