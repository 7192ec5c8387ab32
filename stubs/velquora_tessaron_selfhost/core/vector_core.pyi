"""Labelled reference embeddings, matched by cosine similarity."""

from collections.abc import Sequence
from typing import Any

import numpy
import numpy.typing


class SealedCore:
    """
    Reference rows from a bundle document, searched by cosine similarity; read-only once built.
    """

    def __init__(self, bundle_bytes: bytes | str) -> None: ...

    @property
    def vectors(self) -> numpy.typing.NDArray[numpy.float32]: ...

    @property
    def families(self) -> list[Any]: ...

    @property
    def weights(self) -> list[Any]: ...

    @property
    def opaque(self) -> list[Any]: ...

    @property
    def patterns(self) -> Any: ...

    def __len__(self) -> int: ...

    def top_match(self, query_vec: Sequence[float] | numpy.typing.NDArray[Any]) -> dict[str, Any]:
        """The most similar row: {"score", "family", "weight", "opaque", "idx"}."""
