"""The built-in harness testscript: common setup, the selected triggers with the global
verifications around each of them, and common cleanup, as the harness datafiles name them."""

from pelorin.harness.discovery import PelorinScriptDiscover

# the engine takes this script's top-level sections from the harness script discoverer
discoverer = PelorinScriptDiscover

if __name__ == "__main__":
    from pelorin.harness.main import main

    main()
