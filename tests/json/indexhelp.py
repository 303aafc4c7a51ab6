"""Helpers of the index builder tests."""

import json

LINK = "https://code.example.com/libs/blob/{branch}/"
TOKEN = ("from pelorin.abstract.token import AbstractToken\n"
         "__abstract_token = AbstractToken(__name__)\n")


def index_text(output):
    """The index as the index files hold it."""
    return json.dumps(output, sort_keys=True, indent=2, separators=(",", ": "))
