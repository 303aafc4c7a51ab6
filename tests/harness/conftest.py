import logging

import pytest


@pytest.fixture(autouse=True)
def root_log_level():
    """A run sets the root logger's level; the tests after it must find it as it was."""
    root = logging.getLogger()
    level = root.level
    yield
    root.setLevel(level)
