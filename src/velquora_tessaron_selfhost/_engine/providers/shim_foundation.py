"""A small stand-in for the shared base of the provider family.

The real provider family is a separate product; the kit relies only on its
error type, raised when a client object cannot be protected.
"""

from __future__ import annotations


class ProviderError(Exception):
    """A client object that this provider cannot protect."""
