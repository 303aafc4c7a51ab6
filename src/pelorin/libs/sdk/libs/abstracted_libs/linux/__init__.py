"""Token package linux: SDK helper libraries of Linux hosts."""

from pelorin.abstract.token import AbstractToken

__abstract_token = AbstractToken(__name__)
