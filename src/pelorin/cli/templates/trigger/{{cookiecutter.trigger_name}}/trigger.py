{%- set cls = cookiecutter.trigger_name | replace("-", "_") | replace(".", "_") -%}
{%- set act = cookiecutter.action | lower | replace("-", "_") | replace(".", "_") -%}
{%- set undo = cookiecutter.undo_action | lower | replace("-", "_") | replace(".", "_") -%}
"""{{ cookiecutter.trigger_name }}: {{ cookiecutter.action }}, then {{ cookiecutter.undo_action }}."""

from olvane.caseloom import setup, test
from pelorin.harness.base import Trigger


class {{ cls }}(Trigger):
    """{{ cookiecutter.action }} on the device, then {{ cookiecutter.undo_action }}."""

    @setup
    def prerequisites(self, uut):
        """Learn what the trigger needs and check that the device is ready for it."""
        assert uut.is_connected(), "%s is not connected" % uut.name
        # until the sections are written the trigger does nothing, and must not pass: a skipped
        # setup skips the sections after it
        self.skipped("the prerequisites of {{ cls }} are not written yet")

    @test
    def {{ act }}(self, uut):
        """{{ cookiecutter.action }}."""
        self.skipped("{{ cookiecutter.action }} is not written yet")

    @test
    def verify_{{ act }}(self, uut):
        """Check the device after {{ cookiecutter.action }}."""
        self.skipped("the check after {{ cookiecutter.action }} is not written yet")

    @test
    def {{ undo }}(self, uut):
        """{{ cookiecutter.undo_action }}: put the device back as it was."""
        self.skipped("{{ cookiecutter.undo_action }} is not written yet")

    @test
    def verify_{{ undo }}(self, uut):
        """Check that the device is back as it was."""
        self.skipped("the check after {{ cookiecutter.undo_action }} is not written yet")
