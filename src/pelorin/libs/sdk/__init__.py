"""SDK plug-in library: device APIs (package `apis`) and abstracted helper libraries for the sample operating systems moraine and linux."""

from pelorin.abstract.package import AbstractPackage

# Catalogue for the abstraction lookup; learnt on first use.
__abstract_pkg = AbstractPackage(__name__, delay=True)
