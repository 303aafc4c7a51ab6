import os
import sys

import pytest
import yaml

from olvane.cli.core import CLI
from pelorin.cli.commands.kelmo import KelmoCommand
from pelorin.cli.commands.learn import LearnCommand
from pelorin.cli.commands.parser import ParserCommand

from loopback import http_server


@pytest.fixture(autouse=True)
def keep_argv(monkeypatch):
    """The parse command rewrites sys.argv: every test gets it back."""
    monkeypatch.setattr(sys, "argv", ["pelorin"])


@pytest.fixture
def run_parse():
    """Run `pelorin parse <argv>` the way the program does; returns the exit status."""
    def run(*argv):
        return CLI(prog="pelorin", commands=[ParserCommand]).main(["parse"] + [str(a) for a in argv])
    return run


@pytest.fixture
def run():
    """Run `pelorin <argv>` (any of its device commands) the way the program does; returns the exit
    status."""
    def main(*argv):
        cli = CLI(prog="pelorin", commands=[ParserCommand, LearnCommand, KelmoCommand])
        return cli.main([str(a) for a in argv])
    return main


@pytest.fixture
def routers(testbed, replay_device, moraine_recording):
    """A testbed of `count` recorded routers R1..R<count>; returns its path."""
    def make(count):
        return testbed({"R%d" % i: replay_device(moraine_recording) for i in range(1, count + 1)})
    return make


@pytest.fixture
def testbed(tmp_path, moraine_recording, replay_device):
    """Write a testbed file; `devices` maps device names to descriptions (R1, the recorded
    moraine router, when none are given). Returns its path."""
    def write(devices=None, name="testbed.yaml"):
        if devices is None:
            devices = {"R1": replay_device(moraine_recording)}
        path = tmp_path / name
        path.write_text(yaml.safe_dump({"testbed": {"name": "t"}, "devices": devices}))
        return str(path)
    return write


@pytest.fixture
def linux_devices(ssh_connection):
    """A testbed's devices: this machine as the linux server "linux1", over a local shell ("local")
    and over ssh to the test sshd ("ssh")."""
    return {"linux1": {"os": "linux", "type": "server",
                       "connections": {"local": {"protocol": "local"}, "ssh": ssh_connection}}}


@pytest.fixture
def replay_device():
    """The description of a device that replays a recording."""
    def make(recording, os_name="moraine"):
        return {"os": os_name, "type": "router",
                "connections": {"replay": {"protocol": "replay", "recording": recording}}}
    return make


@pytest.fixture
def rest_server():
    """A small HTTP server on a loopback port answering JSON for the paths in `routes`
    (path -> (status, body)); yields (port, routes, requests seen)."""
    routes = {"/": (200, "ok"), "/api/interfaces": (200, {"interfaces": {"eth0": {"mtu": 1500}}}),
              "/api/text": (200, "plain words")}
    seen = []

    def answer(path):
        seen.append(path)
        return routes.get(path, (404, {"error": "no such path"}))

    with http_server(answer) as port:
        yield port, routes, seen

