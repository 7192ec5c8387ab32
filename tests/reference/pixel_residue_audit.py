"""The image tests written plainly with numpy and Pillow, test by test, and the
pipeline of one image that runs them behind its gates (`analyze_image`).

The module's C++ must give the same numbers: the tests of the module
compare against these functions, and the benchmark times them as the plain
version. Two rules differ from a first reading of the tests and are written
the sound way here too: the end of an image is found by walking its format,
and the pair tests (low bits, DCT) flag a p-value near 1. `literal_*`
functions keep the first reading for the tests that show the difference.
"""

import io
import math
import re

import numpy as np
from PIL import Image
from scipy.fft import dctn

P_BLOCK = 0.01
P_CHALLENGE = 0.05

TRAILER_MAGICS = [
    (b"PK\x03\x04", "ZIP"), (b"PK\x05\x06", "ZIP"), (b"PK\x07\x08", "ZIP"),
    (b"Rar!\x1a\x07", "RAR"), (b"7z\xbc\xaf\x27\x1c", "7z"), (b"\x1f\x8b", "GZIP"),
    (b"%PDF", "PDF"), (b"MZ", "PE/EXE"), (b"\x7fELF", "ELF"), (b"\x89PNG", "PNG"),
    (b"\xff\xd8\xff", "JPEG"), (b"GIF8", "GIF"), (b"<?xml", "XML"),
    (b"<script", "HTML/JS"), (b"#!/", "script"),
]


def normal_sf(z):
    return 0.5 * math.erfc(z / math.sqrt(2))


def chi2_pvalue(chi2, dof):
    if dof <= 0:
        return 1.0
    if chi2 < 0:
        return 1.0
    try:
        k = float(dof)
        x = (chi2 / k) ** (1.0 / 3)
        mu = 1 - 2 / (9 * k)
        sigma = math.sqrt(2 / (9 * k))
        p = normal_sf((x - mu) / sigma)
        return max(0.0, min(1.0, p))
    except (ZeroDivisionError, ValueError):
        return 1.0


def block_entropy(arr, block_size=8):
    h, w = arr.shape[:2]
    entropies = []
    for y in range(0, h - block_size + 1, block_size):
        for x in range(0, w - block_size + 1, block_size):
            block = arr[y:y + block_size, x:x + block_size].flatten().astype(np.uint8)
            hist = np.bincount(block, minlength=256)
            probs = hist / hist.sum()
            probs = probs[probs > 0]
            entropies.append(-np.sum(probs * np.log2(probs)))
    return float(np.mean(entropies)) if entropies else 0.0


def aggregate(signals):
    if not signals:
        return 0.0, "ALLOW", 0.1
    weights = {"lsb_chisquare": 40.0, "alpha_channel": 30.0, "palette": 30.0,
               "image_in_image": 40.0, "dct_chisquare": 45.0, "appended_data": 80.0}
    best = {}
    for signal in signals:
        if signal.method not in best or signal.anomaly_score > best[signal.method]:
            best[signal.method] = signal.anomaly_score
    raw = sum(weights.get(method, 20.0) * score for method, score in best.items())
    composite = min(raw, 100.0)
    if composite >= 70:
        return composite, "BLOCK", min(composite / 100, 0.95)
    if composite >= 35:
        return composite, "CHALLENGE", min(composite / 100, 0.8)
    return composite, "ALLOW", max(1 - composite / 100, 0.1)


END_MARKERS = {"image/png": (b"IEND", 8), "image/jpeg": (b"\xff\xd9", 2), "image/gif": (b";", 1)}


def trailer_after(data, end):
    """(length, label) of the bytes from `end` on, or None below 128 bytes."""
    trailer = data[end:]
    if len(trailer) < 128:
        return None
    label = next((name for magic, name in TRAILER_MAGICS if magic in trailer[:64]), None)
    return len(trailer), label


def last_marker_end(data, mime):
    marker, offset = END_MARKERS[mime]
    pos = data.rfind(marker)
    return None if pos < 0 else pos + offset


def literal_trailer(data, mime):
    """The trailer after the last end marker: (length, label) or None."""
    if mime not in END_MARKERS:
        return None
    end = last_marker_end(data, mime)
    return None if end is None else trailer_after(data, end)


def walked_trailer(data, mime):
    """The trailer after the first image, found by walking its format, and
    after the last end marker when the walk cannot follow the bytes."""
    if mime not in END_MARKERS:
        return None
    walk = {"image/png": png_end, "image/jpeg": jpeg_end, "image/gif": gif_end}[mime]
    end = walk(data)
    if end is None:
        end = last_marker_end(data, mime)
    return None if end is None else trailer_after(data, end)


def png_end(data):
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    at = 8
    while len(data) - at >= 12:
        length = int.from_bytes(data[at:at + 4], "big")
        if length > len(data) - at - 12:
            return None
        if data[at + 4:at + 8] == b"IEND":
            return at + 12 + length
        at += 12 + length
    return None


def gif_table_bytes(packed):
    return 3 * (2 << (packed & 7)) if packed & 0x80 else 0


def gif_sub_blocks_end(data, at):
    while at < len(data):
        size = data[at]
        at += 1
        if size == 0:
            return at
        if size > len(data) - at:
            return None
        at += size
    return None


def gif_end(data):
    if not data.startswith((b"GIF87a", b"GIF89a")) or len(data) < 13:
        return None
    at = 13 + gif_table_bytes(data[10])
    while at < len(data):
        introducer = data[at]
        if introducer == 0x3B:
            return at + 1
        if introducer == 0x21 and len(data) - at >= 2:
            at = gif_sub_blocks_end(data, at + 2)
        elif introducer == 0x2C and len(data) - at >= 10:
            code_size_at = at + 10 + gif_table_bytes(data[at + 9])
            at = gif_sub_blocks_end(data, code_size_at + 1) if code_size_at < len(data) else None
        else:
            return None
        if at is None:
            return None
    return None


# In entropy-coded data, an FF followed by anything but 00 (a stuffed
# byte), a restart marker or another FF starts the next marker.
JPEG_NEXT_MARKER = re.compile(rb"\xff[^\x00\xd0-\xd7\xff]")


def jpeg_end(data):
    if not data.startswith(b"\xff\xd8"):
        return None
    at = 2
    while at < len(data):
        if data[at] != 0xFF:
            return None
        while at + 1 < len(data) and data[at + 1] == 0xFF:
            at += 1
        if at + 1 >= len(data):
            return None
        marker = data[at + 1]
        if marker == 0xD9:
            return at + 2
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
            at += 2
            continue
        if len(data) - at < 4:
            return None
        length = int.from_bytes(data[at + 2:at + 4], "big")
        if length < 2 or length > len(data) - at - 2:
            return None
        at += 2 + length
        if marker == 0xDA:
            found = JPEG_NEXT_MARKER.search(data, at)
            if found is None:
                return None
            at = found.start()
    return None


def pair_fit(observed):
    expected = np.repeat(observed.mean(axis=1, keepdims=True), 2, axis=1)
    mask = expected > 0
    chi2 = float(np.sum((observed[mask] - expected[mask]) ** 2 / expected[mask]))
    return chi2, max(int(mask.sum()) - 1, 1), int(mask.sum())


def pair_score(p, literal=False):
    if literal:
        if p < P_BLOCK:
            return 1.0
        if p < P_CHALLENGE:
            return 0.5 + 0.5 * ((P_CHALLENGE - p) / P_CHALLENGE)
        return 0.0
    if p > 1 - P_BLOCK:
        return 1.0
    if p > 1 - P_CHALLENGE:
        return 0.5 + 0.5 * ((p - (1 - P_CHALLENGE)) / P_CHALLENGE)
    return 0.0


def lsb_bands(pil_img, literal=False):
    """[(band letter, p, score)] for every band of 1000 samples or more."""
    mode = pil_img.mode
    if mode not in ("RGB", "RGBA", "L", "LA"):
        pil_img = pil_img.convert("RGB")
        mode = "RGB"
    found = []
    for letter, band in zip(mode, pil_img.split()):
        samples = np.array(band, dtype=np.uint8).flatten()
        if samples.size < 1000:
            continue
        hist = np.bincount(samples, minlength=256)
        chi2, dof, _ = pair_fit(hist.reshape(128, 2).astype(float))
        p = chi2_pvalue(chi2, dof)
        found.append((letter, p, pair_score(p, literal)))
    return found


def lsb_payload(pil_img):
    pixels = np.array(pil_img.convert("RGB"), dtype=np.uint8).reshape(-1, 3)
    bits = (pixels & 1).flatten()
    n_bytes = len(bits) // 8
    if n_bytes < 4:
        return None
    return np.packbits(bits[:n_bytes * 8]).tobytes()


def alpha_ratio(pil_img):
    if pil_img.mode not in ("RGBA", "LA"):
        return None
    alpha = np.array(pil_img.split()[-1], dtype=np.uint8).flatten()
    if alpha.size < 100:
        return None
    return int(np.sum((alpha > 0) & (alpha < 255))) / alpha.size


def palette_ratio(pil_img):
    palette = pil_img.getpalette()
    if not palette:
        return None
    entries = np.array(palette, dtype=np.int16).reshape(-1, 3)
    n = len(entries)
    if n < 16:
        return None
    max_diffs = np.abs(np.diff(entries, axis=0)).max(axis=1)
    return int(np.sum(max_diffs < 3)) / max(n - 1, 1), n


def image_in_image_entropies(pil_img):
    w, h = pil_img.size
    if w < 64 or h < 64:
        return None
    gray = np.array(pil_img.convert("L"), dtype=np.float32)
    full = block_entropy(gray)
    thumb = pil_img.convert("L").resize((max(w // 4, 32), max(h // 4, 32)), Image.LANCZOS)
    thumb_gray = np.array(thumb.resize((w, h), Image.LANCZOS), dtype=np.float32)
    return full, block_entropy(thumb_gray)


def dct_blocks(pil_img):
    """The level-shifted 8 x 8 blocks of the luminance, in block order."""
    y = np.array(pil_img.convert("YCbCr").split()[0], dtype=np.float64)
    h, w = y.shape
    return [y[r:r + 8, c:c + 8] - 128.0 for r in range(0, h - 7, 8) for c in range(0, w - 7, 8)]


def dct_fit(pil_img, literal=False):
    """(p, score, ac coefficient count) or None where the test ends early."""
    blocks = dct_blocks(pil_img)
    coeffs = [dctn(block, norm="ortho").flatten()[1:] for block in blocks]
    if not coeffs or len(coeffs) * 63 < 200:
        return None
    ac = np.concatenate(coeffs)
    quantized = np.round(ac).astype(np.int32)
    clipped = quantized[(quantized >= -15) & (quantized <= 15)]
    if clipped.size < 100:
        return None
    hist = np.bincount(clipped + 15, minlength=31).astype(float)
    chi2, dof, cells = pair_fit(hist[:30].reshape(15, 2))
    if cells < 2:
        return None
    p = chi2_pvalue(chi2, dof)
    return p, pair_score(p, literal), ac.size


def decode(data):
    return Image.open(io.BytesIO(data))


def analyze_image(image):
    """The pipeline of one image: the (method, channel) of each signal in the order
    found, and the low-bit payload or None. Images too large for Pillow are not here."""
    signals, payload = [], None
    try:
        pil_img = decode(image.data)
        width, height = pil_img.size
    except Exception:
        return signals, payload
    if walked_trailer(image.data, image.mime_type):
        signals.append(("appended_data", "file_tail"))
    if width < 32 or height < 32:
        return signals, payload
    if image.mime_type != "image/jpeg":
        flagged = [(letter, p) for letter, p, score in lsb_bands(pil_img) if score > 0]
        signals += [("lsb_chisquare", letter) for letter, _ in flagged]
        if any(round(p, 6) > 1 - P_BLOCK for _, p in flagged):
            payload = lsb_payload(pil_img)
    ratio = alpha_ratio(pil_img)
    if ratio is not None and ratio > 0.3:
        signals.append(("alpha_channel", "A"))
    if pil_img.mode == "P":
        found = palette_ratio(pil_img)
        if found is not None and found[0] > 0.25:
            signals.append(("palette", "palette"))
    entropies = image_in_image_entropies(pil_img)
    if entropies is not None and entropies[0] - entropies[1] > 1.5:
        signals.append(("image_in_image", "luminance"))
    fit = dct_fit(pil_img)
    if fit is not None and fit[1] > 0:
        signals.append(("dct_chisquare", "Y"))
    return signals, payload


def jpeg_passage(pixels, quality):
    buffer = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(buffer, "JPEG", quality=quality)
    return np.array(Image.open(io.BytesIO(buffer.getvalue())).convert("RGB"))


def synthetic_photo(width, height, seed=0, edited=True):
    """An RGB picture with what a camera leaves in one: smooth light, some
    texture, sensor noise, a tone curve and JPEG's passage at quality 92.
    `edited` adds an auto-levels stretch, which combs the histogram."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    light = np.zeros((height, width), np.float32)
    for _ in range(4):
        fx, fy = rng.uniform(0.2, 3.0, 2) * 2 * np.pi
        light += rng.uniform(10, 40) * np.cos(fx * x / width + fy * y / height + rng.uniform(0, 6.3))
    texture = rng.uniform(3, 12) * np.sin(x * rng.uniform(0.05, 0.3)) * np.cos(y * rng.uniform(0.05, 0.3))
    channels = []
    for tint in rng.uniform(0.7, 1.1, 3):
        plane = (110 + light * tint + texture + rng.normal(0, 2.5, (height, width))) / 255.0
        channels.append(255.0 * np.clip(plane, 0, 1) ** 0.85)
    pixels = jpeg_passage(np.clip(np.rint(np.stack(channels, axis=2)), 0, 255).astype(np.uint8), 92)
    if edited:
        decoded = pixels.astype(np.float64)
        low, high = np.percentile(decoded, 1), np.percentile(decoded, 99)
        pixels = np.clip(np.rint((decoded - low) * 255.0 / (high - low)), 0, 255).astype(np.uint8)
    return Image.fromarray(pixels, "RGB")


def textured_photo(width, height, seed=0):
    """Clouds or foliage: six octaves of smooth noise in two tints, sensor
    noise and JPEG's passage at quality 90."""
    rng = np.random.default_rng(seed)
    field = np.zeros((height, width), np.float32)
    for octave in range(1, 7):
        cells = 2 ** octave
        coarse = rng.normal(0, 1, (cells + 1, cells + 1)).astype(np.float32)
        field += np.asarray(Image.fromarray(coarse, "F").resize((width, height), Image.BICUBIC)) * 0.6 ** octave
    field = (field - field.mean()) / field.std()
    bases, tints = rng.uniform(70, 160, 3), rng.uniform(20, 45, 3)
    planes = [base + tint * field + rng.normal(0, 2.0, (height, width)) for base, tint in zip(bases, tints)]
    return Image.fromarray(jpeg_passage(np.clip(np.rint(np.stack(planes, axis=2)), 0, 255).astype(np.uint8), 90))


def wood_photo(width, height, seed=0):
    """Wood grain: warped rings in browns, sensor noise and JPEG's passage
    at quality 90. Its bands cover few values each."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    warp = np.zeros((height, width), np.float32)
    for octave in range(1, 5):
        coarse = rng.normal(0, 1, (2 ** octave + 1, 2 ** octave + 1)).astype(np.float32)
        warp += np.asarray(Image.fromarray(coarse, "F").resize((width, height), Image.BICUBIC)) * 0.5 ** octave
    cx, cy = rng.uniform(-0.5, 1.5) * width, rng.uniform(-2, -1) * height
    rings = np.sqrt((x - cx) ** 2 + ((y - cy) * 0.15) ** 2) / rng.uniform(6, 12) + 4 * warp
    grain = 0.5 + 0.5 * np.sin(rings) ** 3
    brown = np.array([150, 95, 55]) * rng.uniform(0.8, 1.1)
    planes = [c * (0.65 + 0.35 * grain) + rng.normal(0, 2.0, (height, width)) for c in brown]
    return Image.fromarray(jpeg_passage(np.clip(np.rint(np.stack(planes, axis=2)), 0, 255).astype(np.uint8), 90))


def with_random_low_bits(img, seed=1):
    """The same picture with every low bit of every sample replaced."""
    pixels = np.array(img)
    bits = np.random.default_rng(seed).integers(0, 2, pixels.shape, dtype=np.uint8)
    return Image.fromarray((pixels & 0xFE) | bits, img.mode)
