"""Token package linux: APIs of Linux hosts."""

from pelorin.abstract.token import AbstractToken

__abstract_token = AbstractToken(__name__)
