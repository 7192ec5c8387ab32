"""Where the public model files live on this machine.

A stand-in for the component that fetches and verifies the public embedding
and multilingual models. It never touches the network: it names the local
cache directories in which an operator places the files. A directory may be
missing or incomplete; the asset staging copies only what it finds.
"""

from __future__ import annotations

from pathlib import Path

_CACHE_ROOT = Path.home() / ".cache" / "velquora_tessaron_selfhost" / "models"


def resolve_embedder_dir() -> Path:
    """The directory of the English sentence embedder and its vocabulary."""
    return _CACHE_ROOT / "embedder"


def resolve_multilingual_dir() -> Path:
    """The directory of the multilingual embedder and its tokenizer."""
    return _CACHE_ROOT / "multilingual"
