"""Stand-in: pelorin.harness.script, the harness testscript `TestScript`: the engine's testscript with
the testbed organised, the harness datafiles loaded and an optional random order."""

import logging
import random as _random

from olvane.caseloom.script import TestScript as _EngineScript

__all__ = ("TestScript",)

log = logging.getLogger(__name__)

# attribute of the testscript <- (run keyword, loader class name)
_DATAFILES = (
    ("triggers", "trigger_datafile", "TriggerdatafileLoader"),
    ("verifications", "verification_datafile", "VerificationdatafileLoader"),
    ("pts_data", "pts_datafile", "PtsdatafileLoader"),
    ("config_data", "config_datafile", "ConfigdatafileLoader"),
    ("subsection_data", "subsection_datafile", "SubsectiondatafileLoader"),
)


class TestScript(_EngineScript):
    """A harness testscript. Every datafile is loaded (and validated) before anything runs, so a
    datafile that does not fit its schema stops the run with one error naming it."""

    def organize_testbed(self, testbed=None, mapping_datafile=None, devices=None):
        """The testbed to run with: a testbed object, or a testbed file loaded into one. With a
        mapping datafile its content becomes `mapping_data`; `devices` keeps only those devices
        in it."""
        from pelorin.conf import Pelorin
        from pelorin.harness.datafile import loader
        if testbed is not None and not hasattr(testbed, "devices"):
            testbed = Pelorin.init(testbed)
        self.mapping_data = None
        if mapping_datafile:
            self.mapping_data = loader.MappingdatafileLoader().load(mapping_datafile)
        if devices is not None:
            self.devices = list(devices)
            if self.mapping_data and isinstance(self.mapping_data.get("devices"), dict):
                unknown = [d for d in self.devices if d not in self.mapping_data["devices"]]
                if unknown:
                    raise ValueError("Devices %s are not in the mapping datafile" % unknown)
                self.mapping_data["devices"] = {
                    name: value for name, value in self.mapping_data["devices"].items()
                    if name in self.devices}
        self.testbed = testbed
        self.parameters["testbed"] = testbed
        return testbed

    def load_pelorin_datafiles(self, testbed=None, datafile=None, trigger_datafile=None,
                               verification_datafile=None, pts_datafile=None, config_datafile=None,
                               subsection_datafile=None):
        """Load the given harness datafiles onto the testscript (`triggers`, `verifications`,
        `pts_data`, `config_data`, `subsection_data`; none for a file not given). The testscript
        datafile's `parameters` join the testscript's parameters.

        A stand-alone run passes an empty mapping for a trigger or verification datafile that its
        command line did not name: the SDK library's own datafile of that kind is loaded then."""
        from pelorin.harness.datafile import loader
        from pelorin.libs.sdk import pelorin_yamls
        if isinstance(trigger_datafile, dict) and not trigger_datafile:
            trigger_datafile = pelorin_yamls.datafile("trigger", "trigger_datafile.yaml")
        if isinstance(verification_datafile, dict) and not verification_datafile:
            verification_datafile = pelorin_yamls.datafile("verification", "verification_datafile.yaml")
        given = {"trigger_datafile": trigger_datafile,
                 "verification_datafile": verification_datafile, "pts_datafile": pts_datafile,
                 "config_datafile": config_datafile, "subsection_datafile": subsection_datafile}
        loaded = {}
        for attribute, keyword, loader_name in _DATAFILES:
            path = given[keyword]
            loaded[attribute] = self._load(loader_name, path) if path else None
        for attribute, value in loaded.items():
            setattr(self, attribute, value)
        self.datafile_data = loader.load_datafile(datafile) if datafile else None
        if self.datafile_data and isinstance(self.datafile_data.get("parameters"), dict):
            self.parameters.update(self.datafile_data["parameters"])
        if testbed is not None:
            self.testbed = testbed

    def _load(self, loader_name, path):
        """The content of one datafile, read by the loader class of that name and validated."""
        from pelorin.harness.datafile import loader
        return self._validate_datafiles(getattr(loader, loader_name)().load(path), path)

    def _validate_datafiles(self, data, path):
        """A loaded datafile's content: a mapping (an empty file is an empty mapping)."""
        from olvane.caseloom.exceptions import DatafileError
        if data is None:
            return {}
        if not isinstance(data, dict):
            raise DatafileError("Datafile '%s' must hold a mapping" % path)
        return data

    def randomize(self, flag=False, seed=None):
        """Set `random`: a seeded generator when `flag` is true, else False."""
        if flag:
            if seed is None:
                seed = _random.randrange(2 ** 32)
            log.info("Random order with seed %s", seed)
            self.random_seed = seed
            self.random = _random.Random(seed)
        else:
            self.random = False
