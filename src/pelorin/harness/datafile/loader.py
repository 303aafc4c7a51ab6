"""Stand-in: pelorin.harness.datafile.loader, the harness's datafile loaders: read a YAML datafile,
merge the files it `extends`, and validate it against its schema."""

import os

from olvane.utils.yaml import checked

__all__ = ("DatafileLoader", "TriggerdatafileLoader", "VerificationdatafileLoader",
           "PtsdatafileLoader", "SubsectiondatafileLoader", "ConfigdatafileLoader",
           "MappingdatafileLoader", "load_datafile", "merge")


def merge(base, extra):
    """Deep merge: mappings merge key by key, anything else is replaced by `extra`'s value."""
    out = dict(base)
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)
        else:
            out[key] = value
    return out


def _read(path, seen):
    from olvane.caseloom.exceptions import DatafileError
    path = os.path.abspath(path)
    if path in seen:
        raise DatafileError("Datafile '%s' extends itself" % path)
    try:
        data = checked.load_file(path, "Datafile", "'%s'" % path)
    except checked.YamlFileMissing:
        raise                                # a FileNotFoundError, as opening it was
    except checked.YamlFileError as exc:
        raise DatafileError(str(exc)) from None
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise DatafileError("Datafile '%s' must hold a mapping, not %s" % (path, type(data).__name__))
    extends = data.get("extends")
    if extends:
        merged = {}
        for name in [extends] if isinstance(extends, str) else list(extends):
            parent = name if os.path.isabs(name) else os.path.join(os.path.dirname(path), name)
            merged = merge(merged, _read(parent, seen | {path}))
        data = merge(merged, data)
    return data


def load_datafile(path, schema=None):
    """The content of a datafile, validated against `schema` when one is given. A datafile that does
    not fit gives one DatafileError naming the file, the key path and the reason."""
    from olvane.caseloom.exceptions import DatafileError
    from olvane.utils.schemaengine import Schema, SchemaError
    data = _read(path, frozenset())
    if schema is None:
        return data
    try:
        return Schema(schema).validate(data)
    except SchemaError as exc:
        where = "/".join(str(p) for p in exc.path) or "(top level)"
        raise DatafileError("Datafile '%s' does not match its schema at '%s': %s"
                            % (os.path.abspath(path), where, exc.reason)) from exc


class DatafileLoader(object):
    """Loads one kind of datafile; `schema_name` names its schema in
    pelorin.harness.datafile.schema (none: not validated)."""

    schema_name = None

    def load(self, datafile):
        schema = None
        if self.schema_name:
            from pelorin.harness.datafile import schema as schemas
            schema = getattr(schemas, self.schema_name)
        return load_datafile(datafile, schema)


class TriggerdatafileLoader(DatafileLoader):
    schema_name = "triggerdatafile_schema"


class VerificationdatafileLoader(DatafileLoader):
    schema_name = "verificationdatafile_schema"


class PtsdatafileLoader(DatafileLoader):
    """Loads a pts datafile: a YAML mapping from feature to its entry. Not validated: the profile
    reads top-level keys (such as `exclude`) that are no feature entries."""


class SubsectiondatafileLoader(DatafileLoader):
    schema_name = "subsectiondatafile_schema"


class ConfigdatafileLoader(DatafileLoader):
    schema_name = "configdatafile_schema"


class MappingdatafileLoader(DatafileLoader):
    schema_name = "mappingdatafile_schema"
