"""The configuration rounds of the common sections (pcall_configure) on malformed datafile contents:
an ordinary error, never an internal one."""

import re

import pytest

from pelorin.harness import _stagework


@pytest.mark.parametrize("configs, message", [
    ("ab", "string indices must be integers, not 'str'"),
    (b"ab", "'int' object is not subscriptable"),
    (("not a configuration",), "string indices must be integers, not 'str'"),
    (({"device": None},), "'NoneType' object is not iterable"),
], ids=["text", "bytes", "tuple", "tuple-of-configurations"])
def test_configurations_of_a_device_that_are_no_list_give_an_ordinary_error(configs, message):
    # Each device's configurations are indexed as a list without a check; text, bytes or a
    # tuple there end in SystemError ("bad argument to internal function") instead of an ordinary
    # error naming the bad value.
    with pytest.raises(TypeError, match="^%s$" % re.escape(message)):
        _stagework.pcall_configure(None, {"R1": configs})
