import pytest

from olvane.topology import Device
from pelorin.lexica.util.exceptions import SchemaEmptyParserError


@pytest.fixture
def controller():
    return Device("ctl1", os="vexlo")


@pytest.fixture
def answering():
    """A controller that answers every path with `reply`, and the paths it was asked."""
    class Controller:
        def __init__(self, reply):
            self.reply, self.asked = reply, []

        def get(self, path):
            self.asked.append(path)
            return self.reply
    return Controller


PORTS = {"response": [
    {"portName": "Ethernet1/1", "adminStatus": "UP", "status": "up", "mtu": "1500", "macAddress": "aa:bb",
     "ipv4Address": "10.0.12.1", "ipv4Mask": "255.255.255.0", "area": "0.0.0.0", "cost": "10", "state": "DR",
     "level": 2, "metric": "20", "circuitType": "point-to-point"},
    {"portName": "Ethernet1/2", "adminStatus": "DOWN", "status": "down", "mtu": "", "cost": None},
    {"adminStatus": "UP"},
    "not a record",
]}


@pytest.mark.parametrize("path, parsed", [
    ("/vexlo/intent/api/v1/interface", {"interface": {
        "Ethernet1/1": {"admin_status": "up", "oper_status": "up", "mtu": 1500, "mac_address": "aa:bb",
                        "ipv4": {"10.0.12.1/24": {"ip": "10.0.12.1", "prefix_length": 24}}},
        "Ethernet1/2": {"admin_status": "down", "oper_status": "down"}}}),
    ("/vexlo/intent/api/v1/interface/ospf", {"ospf": {"interface": {
        "Ethernet1/1": {"area": "0.0.0.0", "cost": 10, "state": "dr"},
        "Ethernet1/2": {"area": ""}}}}),
    ("/vexlo/intent/api/v1/interface/isis", {"isis": {"interface": {
        "Ethernet1/1": {"level": "2", "metric": 20, "circuit_type": "point-to-point"},
        "Ethernet1/2": {"level": ""}}}}),
])
def test_records_by_port(parse, controller, answering, path, parsed):
    assert parse(controller, path, PORTS) == parsed
    # without an output the parser asks the controller for its path
    asked = answering(PORTS)
    assert parse(controller, path, conn=asked) == parsed
    assert asked.asked == [path]


@pytest.mark.parametrize("path", ["/vexlo/intent/api/v1/interface/ospf",
                                  "/vexlo/intent/api/v1/interface/isis"])
@pytest.mark.parametrize("reply", [{"response": []}, {"response": None}, {}, []])
def test_a_reply_without_records_parses_to_nothing(parse, controller, path, reply):
    with pytest.raises(SchemaEmptyParserError):
        parse(controller, path, reply)
