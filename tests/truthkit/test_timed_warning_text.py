"""The warning of a timed predicate whose timeout is shorter than its interval never fails: a number
whose own format breaks is shown in object's own form, and the predicate is made and answers as
with any other number."""
import logging
import re

import pytest

from pelorin.truthkit import Prerequisite


class Refuses(float):
    """A number of seconds whose format raises."""

    def __format__(self, spec):
        raise TypeError("Refuses cannot be formatted")


class NotText(float):
    """A number of seconds whose format gives no text."""

    def __format__(self, spec):
        return 5


class Own(float):
    """A number of seconds that formats itself in its own way."""

    def __format__(self, spec):
        return "%s seconds" % float(self)


ODD = r"<test_timed_warning_text\.%s object at 0x[0-9a-f]+>"


@pytest.mark.parametrize("timeout, interval, texts", [
    (Refuses(0.5), 1,
     [r"The timeout was specified as %s, which being less than the interval value 1 could lead to "
      r"unnecessary waiting\." % (ODD % "Refuses")]),
    (0.5, NotText(1),
     [r"The timeout was specified as 0\.5, which being less than the interval value %s could lead to "
      r"unnecessary waiting\." % (ODD % "NotText")]),
    # the default interval gives way to the timeout: a second record shows the timeout again
    (Refuses(0.5), None,
     [r"The timeout was specified as %s, which being less than the interval value 2 could lead to "
      r"unnecessary waiting\." % (ODD % "Refuses"),
      r"Reassigning the default interval value to %s\." % (ODD % "Refuses")]),
    (Own(0.5), None,
     [r"The timeout was specified as 0\.5 seconds, which being less than the interval value 2 could lead "
      r"to unnecessary waiting\.", r"Reassigning the default interval value to 0\.5 seconds\."]),
], ids=["format-raises", "format-gives-no-text", "default-interval", "own-format"])
def test_the_timeout_warning_never_fails(clock, caplog, timeout, interval, texts):
    kwargs = {"timeout": timeout} if interval is None else {"timeout": timeout, "interval": interval}
    with caplog.at_level(logging.WARNING, logger="pelorin.truthkit._truthkit"):
        check = Prerequisite(True, **kwargs)
    got = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(got) == len(texts), got
    for text, pattern in zip(got, texts):
        assert re.fullmatch(pattern, text), text
    # the predicate was made with the values given and answers as usual
    assert check._timeout is timeout
    assert bool(check) is True
