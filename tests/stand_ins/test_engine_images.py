"""The stand-in engine votes with the image layer on the images of a request."""

import asyncio
import io

from PIL import Image

from velquora_tessaron_selfhost._engine.analyzers.media_sorter import DetectedImage
from velquora_tessaron_selfhost._engine.tessaron import Tessaron


def png(extra=b""):
    buffer = io.BytesIO()
    Image.new("RGB", (48, 48), (90, 120, 200)).save(buffer, "PNG")
    return buffer.getvalue() + extra


def analyze(images):
    async def main():
        engine = Tessaron(api_key="k")
        result = await engine.analyze("Please describe this picture.",
                                      context={"metadata": {"images": images}})
        return engine, result

    return asyncio.run(main())


def test_the_image_layer_starts_with_the_loop_and_blocks_a_polyglot():
    polyglot = DetectedImage(png(b"PK\x03\x04" + bytes(400)), "image/png", "upload:cat.png")
    engine, result = analyze([polyglot])
    assert engine.detector.image_audit.initialized
    vote = next(vote for vote in result.votes if vote.layer == "image")
    assert (vote.verdict, vote.score) == ("BLOCK", 72.0)
    assert vote.details["steganography"].images_analyzed == 1
    signals = vote.details["steganography"].signals
    assert vote.details["reasons"] == [f"{signal.channel}: {signal.detail}" for signal in signals] and signals
    assert result.verdict == "BLOCK" and result.threat_score >= 72.0


def test_a_clean_image_adds_an_allow_vote_and_no_image_adds_none():
    _, clean = analyze([DetectedImage(png(), "image/png", "upload:flat.png")])
    assert [v.verdict for v in clean.votes if v.layer == "image"] == ["ALLOW"]
    assert clean.verdict == "ALLOW"
    _, none = analyze([])
    assert not [v for v in none.votes if v.layer == "image"]
