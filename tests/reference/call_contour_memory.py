"""The tool-call learner's MinHash in plain Python, on the host's hashlib, and the first
form of the normaliser's port rule.

The port rule's two blank runs around an optional separator were ambiguous (it
backtracks quadratically on a long blank run that no port follows); the normaliser
holds a form without that ambiguity. The tests check both give the same substitution;
the benchmark times both.
"""

import hashlib

TOP_BIT = 1 << 63
ORIGINAL_PORT_RULE = r"(<IP>\s*[/:]?\s*)\d{2,5}\b"


def _salt(slot):
    return slot.to_bytes(2, "little") + bytes(14)


def slot_hash(text, slot, errors="surrogatepass"):
    """The salted 8-byte BLAKE2b of one shingle for one slot, as an integer."""
    digest = hashlib.blake2b(text.encode("utf-8", errors), digest_size=8, salt=_salt(slot)).digest()
    return int.from_bytes(digest, "little")


def signature(texts, num_perm=64, errors="surrogatepass"):
    """The smallest slot hash of the shingles in each slot, below the top bit; all zeros
    for no shingle. Lone surrogates are hashed as their three bytes."""
    texts = list(texts)
    if not texts:
        return (0,) * num_perm
    salts = [_salt(slot) for slot in range(num_perm)]
    slots = [TOP_BIT] * num_perm
    for text in texts:
        data = text.encode("utf-8", errors)
        for slot, salt in enumerate(salts):
            value = int.from_bytes(hashlib.blake2b(data, digest_size=8, salt=salt).digest(), "little")
            if value < slots[slot]:
                slots[slot] = value
    return tuple(slots)
