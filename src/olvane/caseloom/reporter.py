"""Stand-in: olvane.caseloom.reporter, the `StandaloneReporter`, which collects every result of a
run and gives the results report and its summary."""

import logging

from wirelet.files import safe_open

from . import results
from .utils import shown_text

__all__ = ("StandaloneReporter", "WIDTH")

log = logging.getLogger(__name__)
WIDTH = 80
ORDER = ("passed", "passx", "failed", "errored", "skipped", "blocked", "aborted")


class StandaloneReporter(object):
    """Collects the records of the top-level items of one run (with their sections and steps)."""

    def __init__(self):
        self.records = []
        self.script = None
        self.random_seed = None
        self.run_result = None

    def start(self, script, random_seed=None):
        self.script = script
        self.records = []
        self.random_seed = random_seed
        self.run_result = None

    def add(self, record):
        self.records.append(record)

    def counts(self):
        counts = {name: 0 for name in ORDER}
        for record in self.records:
            name = record["result"].name
            if name in counts:
                counts[name] += 1
        return counts

    @property
    def result(self):
        """The result of the run: as the testscript rolled it up once it ended, else the roll-up
        of the records so far."""
        if self.run_result is not None:
            return self.run_result
        return results.roll_up(*(r["result"] for r in self.records)) if self.records \
            else results.Null

    def report_lines(self):
        """The results report: one line per testcase, section and step with its result."""
        title = " Results report: %s " % shown_text(self.script or "testscript")
        lines = [title.center(WIDTH, "=")]
        if self.random_seed is not None:
            lines.append("Random order with seed %s" % self.random_seed)

        def add(uid, result, reason, depth):
            text = "%s%s" % ("  " * depth, shown_text(uid))
            name = result.name.upper()
            lines.append("%s %s" % (text.ljust(WIDTH - 9), name.rjust(8)))
            if reason and result.name not in ("passed",):
                # a reason of several lines stays inside its item: its next lines are indented
                head = "%s  reason: " % ("  " * depth)
                shown = shown_text(reason, lines=True).split("\n")
                lines.append(head + shown[0])
                lines.extend(" " * len(head) + line for line in shown[1:])

        def walk_steps(steps, depth):
            for step in steps:
                add("%s: %s" % (step["uid"], step["description"]), step["result"], step["reason"],
                    depth)
                walk_steps(step["steps"], depth + 1)

        for record in self.records:
            add(record["uid"], record["result"], record["reason"], 0)
            for section in record["sections"]:
                add(section["uid"], section["result"], section["reason"], 1)
                walk_steps(section["steps"], 2)
        lines.append("-" * WIDTH)
        lines.extend(self.summary_lines())
        lines.append("=" * WIDTH)
        return lines

    def summary_lines(self):
        counts = self.counts()
        total = len(self.records)
        good = counts["passed"] + counts["passx"]
        lines = ["%s %s" % (("Number of %s" % name.upper()).ljust(WIDTH - 9), str(counts[name]).rjust(8))
                 for name in ORDER]
        rate = "%.1f%%" % (100.0 * good / total) if total else "0.0%"
        lines.append("%s %s" % ("Total".ljust(WIDTH - 9), str(total).rjust(8)))
        lines.append("%s %s" % ("Success rate".ljust(WIDTH - 9), rate.rjust(8)))
        if self.run_result is not None:
            lines.append("%s %s" % ("Result of the run".ljust(WIDTH - 9),
                                    self.run_result.name.upper().rjust(8)))
        return lines

    def report_text(self):
        return "\n".join(self.report_lines())

    def write(self, path):
        """Write the results report to a new file `path` (owner-only; an existing file or a link
        there is an error, never followed or overwritten). Text that UTF-8 cannot hold (a lone
        surrogate) is written with backslash escapes."""
        with safe_open(path, "x", errors="backslashreplace") as handle:
            handle.write(self.report_text() + "\n")
        return path

    def log_summary(self):
        """Write the summary of the run to the log."""
        log.info(" Summary ".center(WIDTH, "-"))
        for line in self.summary_lines():
            log.info(line)
        log.info("-" * WIDTH)
