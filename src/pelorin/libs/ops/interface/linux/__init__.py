"""Token package linux: ops of the linux operating system."""

try:
    from pelorin.abstract.token import AbstractToken
except ImportError:  # the abstraction lookup is not installed: the package is still a token directory
    __abstract_token = None
else:
    __abstract_token = AbstractToken(__name__)
