"""Labelled reference embeddings, matched by cosine similarity."""



class SealedCore:
    """
    Reference rows from a bundle document, searched by cosine similarity; read-only once built.
    """

    def __init__(self, bundle_bytes: object) -> None: ...

    @property
    def vectors(self) -> object: ...

    @property
    def families(self) -> object: ...

    @property
    def weights(self) -> object: ...

    @property
    def opaque(self) -> object: ...

    @property
    def patterns(self) -> object: ...

    def __len__(self) -> int: ...

    def top_match(self, query_vec: object) -> dict:
        """The most similar row: {"score", "family", "weight", "opaque", "idx"}."""
