"""SHA-256 of bytes and of host text: every kernel held to hashlib."""

import hashlib
import random

import pytest

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

KERNELS = probe.sha256_kernels()


def test_the_portable_kernel_is_always_there_and_others_are_refused():
    assert KERNELS[0] == "portable"
    with pytest.raises(ValueError):
        probe.sha256_hex(b"", "neon-on-x86")


@pytest.mark.parametrize("kernel", KERNELS)
def test_every_kernel_is_hashlib_on_every_length_to_300_and_on_many_blocks(kernel):
    # Lengths around 55, 56 and 64 bytes decide whether the length field
    # fits the last block or takes one more.
    rng = random.Random(256)
    for length in range(301):
        data = rng.randbytes(length)
        assert probe.sha256_hex(data, kernel) == hashlib.sha256(data).hexdigest(), length
    data = rng.randbytes(100_003)
    assert probe.sha256_hex(data, kernel) == hashlib.sha256(data).hexdigest()


# Code points from each of the host's three string storages (one, two and
# four bytes a code point), lone surrogates and a broken-up pair among them.
ALPHABETS = {
    "ascii": "ab z~\x00\x7f",
    "latin-1": "ab \x80é\xff",
    "bmp": "aЖ日€\ud800\udfff\uffff",
    "astral": "aé😀\U0010ffff\ud83d\ude00",
}


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("errors", ["replace", "surrogatepass"])
@pytest.mark.parametrize("alphabet", ALPHABETS.values(), ids=ALPHABETS)
def test_text_hash_is_hashlib_of_its_encoding_on_every_length_to_300(kernel, errors, alphabet):
    rng = random.Random(len(alphabet))
    for length in range(301):
        text = "".join(rng.choice(alphabet) for _ in range(length))
        expected = hashlib.sha256(text.encode("utf-8", errors)).hexdigest()
        assert probe.text_sha256_hex(text, errors, kernel) == expected, ascii(text)


@pytest.mark.parametrize("errors", ["replace", "surrogatepass"])
def test_long_texts_with_ascii_runs_hash_as_their_encoding(errors):
    # ASCII runs of every length up to 20 between other code points, over
    # thousands of bytes, and a text long enough to be hashed without the
    # interpreter lock.
    rng = random.Random(7)
    for other in "é", "Ж", "\ud800", "😀":
        pieces = []
        for run in range(21):
            pieces.append("x" * run + other)
        text = "".join(pieces) * 40
        for cut in (0, 1, 7, 8, 9, 1021, 1024, len(text)):
            sample = text[:cut]
            assert probe.text_sha256_hex(sample, errors, KERNELS[-1]) == \
                hashlib.sha256(sample.encode("utf-8", errors)).hexdigest(), (ascii(other), cut)
        long_text = "".join(rng.choice(["plain words ", other]) for _ in range(20_000))
        assert probe.text_sha256_hex(long_text, errors, KERNELS[-1]) == \
            hashlib.sha256(long_text.encode("utf-8", errors)).hexdigest()


def test_text_hash_refuses_what_is_not_text():
    with pytest.raises(TypeError):
        probe.text_sha256_hex(b"bytes", "replace", KERNELS[-1])
