{%- set cls = cookiecutter.trigger_name | replace("-", "_") | replace(".", "_") -%}
{%- set act = cookiecutter.action | lower | replace("-", "_") | replace(".", "_") -%}
{%- set undo = cookiecutter.undo_action | lower | replace("-", "_") | replace(".", "_") -%}
"""{{ cookiecutter.trigger_name }}: {{ cookiecutter.action }}, then {{ cookiecutter.undo_action }}."""

from olvane.caseloom import setup, test
from pelorin.harness.base import Trigger


class {{ cls }}(Trigger):
    """{{ cookiecutter.action }} on the device, then {{ cookiecutter.undo_action }}.

    Until a section is written it says so and the trigger does not pass: an unwritten
    `prerequisites` skips the whole trigger (nothing was changed), and each unwritten section after
    it fails. Write each section's body in place of its call below.
    """

    @setup
    def prerequisites(self, uut):
        """Learn what the trigger needs and check that the device is ready for it."""
        assert uut.is_connected(), "%s is not connected" % uut.name
        self.skipped("section 'prerequisites' of {{ cls }} in trigger.py is not written yet: write there "
                     "what the trigger needs to learn and check before {{ cookiecutter.action }}")

    @test
    def {{ act }}(self, uut):
        """{{ cookiecutter.action }}."""
        self.failed("section '{{ act }}' of {{ cls }} in trigger.py is not written yet: write there how to "
                    "{{ cookiecutter.action }} on the device")

    @test
    def verify_{{ act }}(self, uut):
        """Check the device after {{ cookiecutter.action }}."""
        self.failed("section 'verify_{{ act }}' of {{ cls }} in trigger.py is not written yet: write there "
                    "how to check the device after {{ cookiecutter.action }}")

    @test
    def {{ undo }}(self, uut):
        """{{ cookiecutter.undo_action }}: put the device back as it was."""
        self.failed("section '{{ undo }}' of {{ cls }} in trigger.py is not written yet: write there how to "
                    "{{ cookiecutter.undo_action }}, putting the device back as it was")

    @test
    def verify_{{ undo }}(self, uut):
        """Check that the device is back as it was."""
        self.failed("section 'verify_{{ undo }}' of {{ cls }} in trigger.py is not written yet: write there "
                    "how to check that the device is back as it was after {{ cookiecutter.undo_action }}")
