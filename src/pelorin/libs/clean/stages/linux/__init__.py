"""Token package linux: clean stages of a linux machine."""

from pelorin.abstract.token import AbstractToken

__abstract_token = AbstractToken(__name__)
