# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import pelorin.trawl

re: pelorin.trawl.trawl

def load_attribute(pkg, attr_name, device=...): ...

def str_to_list(string): ...

def structure_verifier(string, data): ...
