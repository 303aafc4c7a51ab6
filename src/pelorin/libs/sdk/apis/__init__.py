"""SDK device APIs: common implementations here, operating-system variants in the token packages moraine and linux; indexed in apis.json."""

from pelorin.abstract.package import AbstractPackage

# The common modules are attributes of the package, so that an API is found without a device.
from . import config, interface, utils  # noqa: E402,F401

__abstract_pkg = AbstractPackage(__name__, delay=True)
