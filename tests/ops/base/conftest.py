"""Fixtures of the ops structure builder tests."""

import pytest

import pelorin.ops.base.maker as maker_mod
from opsfakes import PARSERS


@pytest.fixture
def parsers(monkeypatch):
    """get_parser of the builder answers from PARSERS by the command's first two words."""
    looked_up = []

    def get_parser(command, device):
        looked_up.append(command)
        return PARSERS[" ".join(command.split()[:2])], {}

    monkeypatch.setattr(maker_mod, "get_parser", get_parser)
    return looked_up
