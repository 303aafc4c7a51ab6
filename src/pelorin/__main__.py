"""`python -m pelorin`: the pelorin program (an extension module cannot run as the main module)."""

import os
import sys

if __name__ == "__main__":
    # the program's path as the installed `pelorin` script has it, before the launcher reads it:
    # the run command takes its word from it
    sys.argv[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pelorin")
    from pelorin.cli.launcher import main

    sys.exit(main())
