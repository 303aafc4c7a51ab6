"""An error raised while a module initialises reaches the importer as itself."""
import subprocess
import sys
import textwrap

import pytest

FAILURES = [
    pytest.param("pelorin.conf.base.api", """
        import sys
        sys.modules["pelorin.libs.sdk.apis"] = None
    """, "ModuleNotFoundError", "import of pelorin.libs.sdk.apis halted; None in sys.modules", id="missing-module"),
    pytest.param("pelorin.conf.base.device", """
        import olvane.datastructures
        del olvane.datastructures.AttrDict
    """, "AttributeError", "has no attribute 'AttrDict'", id="missing-attribute"),
    pytest.param("pelorin.conf.base.api", """
        import os, sys, tempfile, types
        import pelorin.libs.sdk
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "apis.json"), "w") as f:
            f.write("{")
        apis = types.ModuleType("pelorin.libs.sdk.apis")
        apis.__path__ = [folder]
        sys.modules["pelorin.libs.sdk.apis"] = pelorin.libs.sdk.apis = apis
    """, "JSONDecodeError", "is not valid JSON", id="broken-index"),
]


@pytest.mark.parametrize("module,setup,error,text", FAILURES)
def test_init_error_reaches_the_importer_as_itself(module, setup, error, text):
    # A fresh interpreter: the module must not have been imported already.
    code = textwrap.dedent(setup) + textwrap.dedent(f"""
        import importlib, sys
        for attempt in range(2):
            try:
                importlib.import_module({module!r})
            except Exception as e:
                print(type(e).__name__, "|", e, "|", repr(e.__cause__))
        print({module!r} in sys.modules)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stdout
    # A second import fails the same way: no half-made module is left behind.
    for line in lines[:2]:
        kind, message, cause = line.split(" | ")
        assert kind == error and text in message and "initialization failed" not in cause
    assert lines[2] == "False"
