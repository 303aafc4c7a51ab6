"""Stand-in: pelorin.utils.timeout, `Timeout`: a time allowance checked in a retry loop."""

import time

__all__ = ("Timeout",)


class Timeout(object):
    """`iterate()` is true while `max_time` seconds have not passed since creation (the first call is
    always true); `sleep()` waits `interval` seconds."""

    def __init__(self, max_time, interval, disable_log=False):
        if max_time is None or interval is None:
            raise ValueError("Timeout needs max_time and interval")
        if max_time < 0 or interval < 0:
            raise ValueError("Timeout max_time and interval must not be negative")
        self.max_time = max_time
        self.interval = interval
        self.disable_log = disable_log
        self.start = time.monotonic()
        self.iterations = 0

    def iterate(self):
        self.iterations += 1
        if self.iterations == 1:
            return True
        return time.monotonic() - self.start <= self.max_time

    def sleep(self):
        time.sleep(self.interval)

    def __repr__(self):
        return "Timeout(max_time=%s, interval=%s)" % (self.max_time, self.interval)
