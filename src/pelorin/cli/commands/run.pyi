# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import olvane.cli.base
import olvane.taskwell

runtime: olvane.taskwell.Runtime

def _get_cmd(): ...

class RunCommand(olvane.cli.base.Command):
    run_cmd_name: str
    name: str
    help: str
    usage: str
    description: str
    standard_logging: bool
    def main(self, argv): ...
