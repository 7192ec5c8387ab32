"""Timings of the image analyzer, per image.

    PYTHONPATH=src .venv/bin/python bench/bench_pixel_residue_audit.py [--quick]

Seeded photo-like pictures of 512 x 512, 1 MP, 2 MP and 12 MP, encoded as
PNG, as JPEG, and as PNG with every low bit random (which also runs the
payload extraction). For each: Pillow's decode alone, the analysis alone
(the whole call less the decode), the whole analyze() call and its cost per
megapixel, beside the same rules written plainly with numpy and Pillow (the
DCT one 8 x 8 block per call; tests/reference/pixel_residue_audit.py) run in
this process. Then the DCT transform
alone: one batched call against one call per block.
"""

import asyncio
import io
import sys

import numpy as np
from scipy.fft import dctn

import tests_on_path  # noqa: F401
from reference import pixel_residue_audit as ref
from velquora_tessaron_selfhost._engine.analyzers import pixel_residue_audit as pra
from velquora_tessaron_selfhost._engine.analyzers.media_sorter import DetectedImage

from timing import best_ms

SIZES = [("512x512", 512, 512), ("1 MP", 1000, 1000), ("2 MP", 1632, 1224), ("12 MP", 4000, 3000)]


def encoded(img, fmt):
    buffer = io.BytesIO()
    img.save(buffer, fmt, **({"quality": 92} if fmt == "JPEG" else {"compress_level": 1}))
    return buffer.getvalue()


def variants(photo):
    yield "PNG", encoded(photo, "PNG"), "image/png"
    yield "JPEG", encoded(photo, "JPEG"), "image/jpeg"
    yield "PNG+bits", encoded(ref.with_random_low_bits(photo), "PNG"), "image/png"


def bench_pipeline(sizes, runs):
    print("one image, whole pipeline (best of runs, ms)")
    print(f"{'image':>17} {'decode':>8} {'analysis':>9} {'whole':>8} {'per MP':>7} {'plain':>8} "
          f"{'plain/native':>13}")
    audit = pra.PixelResidueAudit()
    for label, width, height in sizes:
        photo = ref.synthetic_photo(width, height, seed=width, edited=False)
        megapixels = width * height / 1e6
        for kind, data, mime in variants(photo):
            image = DetectedImage(data, mime, label)
            decode = best_ms(lambda: ref.decode(data).load(), runs)
            native = best_ms(lambda: asyncio.run(audit.analyze([image])), runs)
            plain = best_ms(lambda: ref.analyze_image(image), 1)
            print(f"{label + ' ' + kind:>17} {decode:>8.1f} {native - decode:>9.1f} {native:>8.1f} "
                  f"{native / megapixels:>7.1f} {plain:>8.1f} {plain / native:>12.1f}x")


def bench_dct(runs):
    print("\nDCT of all 8 x 8 blocks of a 1 MP plane (best of runs, ms)")
    blocks = np.random.default_rng(0).uniform(-128, 127, (15625, 8, 8))
    batched = best_ms(lambda: dctn(blocks, axes=(1, 2), norm="ortho"), runs)
    per_block = best_ms(lambda: [dctn(block, norm="ortho") for block in blocks], 1)
    print(f"{'batched':>10} {batched:>8.1f}   {'per block':>10} {per_block:>8.1f}   "
          f"{per_block / batched:>6.1f}x")


if __name__ == "__main__":
    quick = "--quick" in sys.argv
    bench_pipeline(SIZES[:3] if quick else SIZES, 5)
    bench_dct(3)
