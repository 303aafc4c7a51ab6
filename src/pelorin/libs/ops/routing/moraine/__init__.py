"""Token package moraine: ops of the moraine operating system."""

from pelorin.abstract.token import AbstractToken

__abstract_token = AbstractToken(__name__)
