import os

import pytest

from olvane.caseloom import results, runtime
from pelorin.conf import Pelorin
from pelorin.harness import discovery
from pelorin.harness.datafile.loader import (ConfigdatafileLoader, MappingdatafileLoader, PtsdatafileLoader,
                                             SubsectiondatafileLoader, TriggerdatafileLoader,
                                             VerificationdatafileLoader)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def example(name):
    return os.path.join(EXAMPLES, "harness", name)


class Script(object):
    def __init__(self, testbed, triggers, verifications):
        self.uid, self.parent = "script", None
        self.parameters = {"testbed": testbed}
        self.triggers, self.verifications = triggers, verifications
        self.trigger_uids = self.verification_uids = lambda name: True
        self.trigger_groups = self.verification_groups = None
        self.random = False
        self.subsection_data = None


@pytest.fixture
def run_setup(monkeypatch):
    testbed = Pelorin.init(os.path.join(EXAMPLES, "testbed.yaml"))
    for device in testbed.devices.values():
        device.connect(log_stdout=False)
    monkeypatch.setattr(runtime.discoverer, "testcase", discovery.PelorinTestcasesDiscover)
    script = Script(testbed, TriggerdatafileLoader().load(example("trigger_datafile.yaml")),
                    VerificationdatafileLoader().load(example("verification_datafile.yaml")))
    yield script
    for device in testbed.devices.values():
        device.disconnect()


@pytest.mark.parametrize("name", ["trigger", "verification", "subsection", "mapping", "config",
                                  "job_subsection", "job_mapping", "pts"])
def test_example_datafiles_fit_their_schemas(name):
    loader = {"trigger": TriggerdatafileLoader, "verification": VerificationdatafileLoader,
              "subsection": SubsectiondatafileLoader, "mapping": MappingdatafileLoader,
              "config": ConfigdatafileLoader, "job_subsection": SubsectiondatafileLoader,
              "job_mapping": MappingdatafileLoader, "pts": PtsdatafileLoader}[name]
    assert loader().load(example("%s_datafile.yaml" % name))


def test_sample_trigger_and_verifications_run_on_the_recording(run_setup):
    disc = discovery.PelorinScriptDiscover(run_setup)
    run = [obj for obj in disc if obj.uid not in ("common_setup", "common_cleanup")]
    assert [obj.uid for obj in run] == [
        "VerifyInterfaceOps.R1.1", "VerifyInterfaceOps.localhost.1", "VerifyInterfacesUp.R1.1",
        "VerifyRoutes.R1.1", "TriggerShutNoShutEthernet.R1", "VerifyInterfaceOps.R1.2",
        "VerifyInterfaceOps.localhost.2", "VerifyInterfacesUp.R1.2", "VerifyRoutes.R1.2"]
    outcome = {obj.uid: obj.run() for obj in run}
    assert set(outcome.values()) == {results.Passed}, {uid: (r, o.reason) for (uid, r), o in zip(outcome.items(), run)}
    trigger = run[4]
    assert [r["uid"] for r in trigger.records] == [
        "check_interface", "pre_VerifyInterfacesUp.R1", "shut", "restore", "post_VerifyInterfacesUp.R1",
        "ensure_restored"]


def test_a_failing_verification_fails_its_testcase(run_setup):
    run_setup.verifications["VerifyRoutes"]["parameters"]["routes"] = ["10.99.0.0/16"]
    run_setup.verification_uids = ["VerifyRoutes"]
    run_setup.triggers = None
    disc = discovery.PelorinScriptDiscover(run_setup)
    verification = [obj for obj in disc if obj.uid.startswith("VerifyRoutes")][0]
    assert verification.run() is results.Failed
    assert "10.99.0.0/16" in verification.records[0]["reason"]
