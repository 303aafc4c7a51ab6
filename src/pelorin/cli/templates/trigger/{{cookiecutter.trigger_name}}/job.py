{%- set cls = cookiecutter.trigger_name | replace("-", "_") | replace(".", "_") -%}
"""The job that runs the trigger {{ cookiecutter.trigger_name }} on a testbed:
`pelorin run {{ cookiecutter.trigger_name }}/job.py --testbed-file TESTBED`.

It makes the trigger module beside this file importable and runs the harness with the datafiles
beside it: the trigger datafile, and the subsection datafile that connects the devices first.
"""

import os
import sys

from pelorin.conf import Pelorin
from pelorin.harness.main import pelorinRun

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    if not runtime.testbed:
        raise ValueError("no testbed: pelorin run %s --testbed-file TESTBED" % os.path.relpath(__file__))
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    return pelorinRun(testbed=Pelorin.init(runtime.testbed),
                      trigger_datafile=os.path.join(HERE, "trigger_datafile.yaml"), trigger_uids="{{ cls }}",
                      subsection_datafile=os.path.join(HERE, "subsection_datafile.yaml"))
