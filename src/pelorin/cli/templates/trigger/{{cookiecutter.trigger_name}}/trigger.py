"""{{ cookiecutter.trigger_name }}: {{ cookiecutter.action }}, then {{ cookiecutter.undo_action }}."""

from olvane.caseloom import setup, test
from pelorin.harness.base import Trigger


class {{ cookiecutter.trigger_name }}(Trigger):
    """{{ cookiecutter.action }} on the device, then {{ cookiecutter.undo_action }}."""

    @setup
    def prerequisites(self, uut):
        """Learn what the trigger needs and check that the device is ready for it."""
        assert uut.is_connected(), "%s is not connected" % uut.name

    @test
    def {{ cookiecutter.action | lower | replace("-", "_") | replace(".", "_") }}(self, uut):
        """{{ cookiecutter.action }}."""
        raise NotImplementedError("{{ cookiecutter.action }}")

    @test
    def verify_{{ cookiecutter.action | lower | replace("-", "_") | replace(".", "_") }}(self, uut):
        """Check the device after {{ cookiecutter.action }}."""
        raise NotImplementedError("verify {{ cookiecutter.action }}")

    @test
    def {{ cookiecutter.undo_action | lower | replace("-", "_") | replace(".", "_") }}(self, uut):
        """{{ cookiecutter.undo_action }}: put the device back as it was."""
        raise NotImplementedError("{{ cookiecutter.undo_action }}")

    @test
    def verify_{{ cookiecutter.undo_action | lower | replace("-", "_") | replace(".", "_") }}(self, uut):
        """Check that the device is back as it was."""
        raise NotImplementedError("verify {{ cookiecutter.undo_action }}")
