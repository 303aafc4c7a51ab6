"""A learned ops feature saved by the profile: the saved files name the device, never its login."""

import glob

from pelorin.conf import Pelorin
from pelorin.libs.ops.interface.moraine.interface import Interface
from pelorin.utils.profile import Profile

SECRET = "Pr0file-S3cret"


def test_saved_profile_of_an_ops_feature_holds_no_credentials(moraine_recording, tmp_path):
    testbed = Pelorin.init({
        "devices": {"R1": {"os": "moraine", "type": "router",
                           "credentials": {"default": {"username": "admin", "password": SECRET}},
                           "connections": {"defaults": {"via": "replay"},
                                           "replay": {"protocol": "replay", "recording": moraine_recording}}}}})
    device = testbed.devices["R1"]
    device.connect(log_stdout=False)
    try:
        pts = {"interface": {"devices": ["R1"], "source": {"class": "%s.Interface" % Interface.__module__}}}
        snapshot = Profile.learn_features(["interface"], testbed, pts_data=pts, location=str(tmp_path),
                                          pts_name="pts")
    finally:
        device.disconnect()
    learned = snapshot["interface"]["R1"]
    assert learned.device == "R1" and learned.info
    files = sorted(glob.glob(str(tmp_path / "*")))
    assert [f.rsplit("/", 1)[1] for f in files] == ["pts", "pts_R1_interface_pts.json"]
    for path in files:
        with open(path, "rb") as saved:
            assert SECRET.encode() not in saved.read(), path
