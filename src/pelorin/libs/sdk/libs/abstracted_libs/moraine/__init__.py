"""Token package moraine: SDK helper libraries of the moraine network operating system."""

from pelorin.abstract.token import AbstractToken

__abstract_token = AbstractToken(__name__)
