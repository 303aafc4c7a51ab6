"""Token package linux: ops of the linux operating system."""

from pelorin.abstract.token import AbstractToken

__abstract_token = AbstractToken(__name__)
