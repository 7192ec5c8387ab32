"""The vector core's rules written with numpy alone.

The tests compare the core's rows and matches against this version, and the
benchmark times it as the plain version of the same search. Rows whose
float32 squared length underflows or overflows are the one difference: numpy
leaves them off unit length or zeroes them, the core scales them in double
precision (tested apart).
"""

import json

import numpy as np


class NumpyCore:
    """Float32 rows normalised by numpy, a matrix-vector product, arg-max."""

    def __init__(self, bundle_text):
        entries = json.loads(bundle_text)["embeddings"]
        matrix = np.array([entry["v"] for entry in entries], dtype=np.float32)
        norms = np.linalg.norm(matrix, axis=1, keepdims=True)
        norms[norms == 0] = 1.0
        self.vectors = matrix / norms
        self.families = [entry["fam"] for entry in entries]

    def scores(self, query):
        query = np.asarray(query, dtype=np.float32)
        norm = float(np.linalg.norm(query)) or 1.0
        return self.vectors @ (query / norm)

    def top_match(self, query):
        scores = self.scores(query)
        idx = int(np.argmax(scores))
        return {"score": float(scores[idx]), "family": self.families[idx], "idx": idx}
