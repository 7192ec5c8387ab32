"""The image analyzer: module frame, appended data, aggregation, statistics."""

import asyncio
import inspect
import io
import json
import logging
import math
import random
import struct

import numpy as np
import pytest
from PIL import Image

from velquora_tessaron_selfhost._engine.analyzers import pixel_residue_audit as pra
from velquora_tessaron_selfhost._engine.analyzers.media_sorter import DetectedImage

from reference import pixel_residue_audit as ref
from host_float_sum import orders_part

NAN = float("nan")


def encode(img, fmt, **options):
    buffer = io.BytesIO()
    img.save(buffer, fmt, **options)
    return buffer.getvalue()


def noisy(size, mode="RGB", seed=0):
    rng = np.random.default_rng(seed)
    channels = len(mode)
    pixels = rng.integers(0, 256, size=(size[1], size[0], channels), dtype=np.uint8)
    return Image.fromarray(pixels.squeeze(), mode)


PNG = encode(noisy((40, 40)), "PNG")
JPEG = encode(noisy((40, 40)), "JPEG", quality=90)
GIF = encode(noisy((40, 40)).convert("P"), "GIF")
FLAT_PNG = encode(Image.new("RGB", (40, 40), (30, 60, 90)), "PNG")   # no pixel test fires


def appended(data, mime="image/png"):
    return pra.PixelResidueAudit()._detect_appended_data(DetectedImage(data, mime, "test"))


# ---------------------------------------------------------------- module frame

def test_module_probes_constants_and_records():
    assert (pra._PIL_AVAILABLE, pra._NUMPY_AVAILABLE, pra._SCIPY_AVAILABLE) == (True, True, True)
    assert pra.PILImage is Image and pra.np is np
    from scipy.fft import dctn
    assert pra._scipy_dctn is dctn
    assert (pra._P_BLOCK, pra._P_CHALLENGE, pra._ALPHA_NONTRIVIAL_RATIO) == (0.01, 0.05, 0.3)
    assert (pra._ENTROPY_DIFF_THRESHOLD, pra._MIN_DIMENSION_PX, pra._APPENDED_MIN_BYTES) == (1.5, 32, 128)
    assert pra._MAX_IMAGE_PIXELS == 40_000_000
    assert list(pra._TRAILER_MAGICS) == ref.TRAILER_MAGICS
    assert pra.logger.name == "velquora_tessaron_selfhost._engine.analyzers.pixel_residue_audit"
    assert pra.DetectedImage is DetectedImage

    signal = pra.StegoSignal("palette", "palette", 0.5, 0.25, "d")
    assert signal == pra.StegoSignal(method="palette", channel="palette", anomaly_score=0.5,
                                     p_value=0.25, detail="d")
    # A signal without a p-value holds NaN, which equals nothing, itself included.
    assert math.isnan(pra.StegoSignal("palette", "palette", 0.5, NAN, "d").p_value)
    result = pra.SteganographyResult("ALLOW", False, 1.0, 0.0)
    assert (result.signals, result.images_analyzed, result.analysis_time_ms) == ([], 0, 0.0)
    assert (result.threshold_block, result.threshold_challenge, result.extracted_lsb_payload) == (0.01, 0.05, None)
    assert result.signals is not pra.SteganographyResult("ALLOW", False, 1.0, 0.0).signals


def test_initialize_is_a_coroutine_that_logs_once(caplog):
    audit = pra.PixelResidueAudit()
    assert (audit._available, audit.initialized) == (True, False)
    assert inspect.iscoroutinefunction(pra.PixelResidueAudit.initialize)
    assert inspect.iscoroutinefunction(pra.PixelResidueAudit.analyze)
    assert pra.PixelResidueAudit.initialize.__doc__ == "Initialize the analyzer. Always succeeds."
    with caplog.at_level(logging.INFO, logger=pra.logger.name):
        assert asyncio.run(audit.initialize()) is True
        assert asyncio.run(audit.initialize()) is True
    assert [r.getMessage() for r in caplog.records] == [
        "[PixelResidueAudit] Statistical stego detection ready (LSB chi-square, alpha audit, "
        "palette scan, image-in-image, DCT chi-square active)"]
    assert audit.initialized


def test_initialize_refuses_an_instance_made_by_new_alone():
    bare = pra.PixelResidueAudit.__new__(pra.PixelResidueAudit)
    with pytest.raises(TypeError, match="^uninitialized .*PixelResidueAudit object$"):
        asyncio.run(bare.initialize())


def test_empty_list_allows_with_low_confidence():
    result = asyncio.run(pra.PixelResidueAudit().analyze(images=[]))
    assert (result.verdict, result.is_stego, result.confidence, result.composite_score) == ("ALLOW", False, 0.1, 0.0)
    assert (result.signals, result.images_analyzed, result.extracted_lsb_payload) == ([], 0, None)
    assert result.analysis_time_ms >= 0.0


def test_analyze_binds_its_argument_like_a_def():
    audit = pra.PixelResidueAudit()
    for call in (lambda: audit.analyze(), lambda: audit.analyze([], []),
                 lambda: audit.analyze([], images=[]), lambda: audit.analyze(pictures=[])):
        with pytest.raises(TypeError):
            call()


def test_bytes_that_are_no_image_fail_alone_and_count(caplog):
    images = [DetectedImage(b"not an image at all", "image/png", "upload-1"),
              DetectedImage(FLAT_PNG + b"PK\x03\x04" + bytes(300), "image/png", "upload-2")]
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        result = asyncio.run(pra.PixelResidueAudit().analyze(images))
    assert result.images_analyzed == 2
    assert [s.method for s in result.signals] == ["appended_data"]
    assert any(r.getMessage().startswith("[PixelResidueAudit] Failed on upload-1: ") for r in caplog.records)


class Unnamed:
    """An image record without the origin_hint that debug records name."""

    mime_type = "image/png"

    def __init__(self, data):
        self.data = data


@pytest.mark.parametrize("level", [logging.INFO, logging.DEBUG])
def test_debug_records_read_origin_hint_at_every_level(level, caplog):
    class Extracting(pra.PixelResidueAudit):
        def _lsb_chisquare(self, pil_img):
            return [pra.StegoSignal("lsb_chisquare", "R", 1.0, 1.0, "d")]

        def _extract_lsb_bytes(self, pil_img):
            return b"payload"

    with caplog.at_level(level, logger=pra.logger.name):
        for audit, image in [(pra.PixelResidueAudit(), Unnamed(b"not an image")),
                             (Extracting(), Unnamed(encode(noisy((32, 32)), "PNG")))]:
            with pytest.raises(AttributeError, match="origin_hint"):
                asyncio.run(audit.analyze([image]))


class Recording(pra.PixelResidueAudit):
    """Records which tests the pipeline runs; each finds nothing."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def _lsb_chisquare(self, pil_img):
        self.calls.append("lsb")
        return []

    def _extract_lsb_bytes(self, pil_img):
        self.calls.append("extract")
        return None

    def _alpha_channel_audit(self, pil_img):
        self.calls.append("alpha")

    def _palette_scan(self, pil_img):
        self.calls.append("palette")

    def _image_in_image(self, pil_img):
        self.calls.append("iii")

    def _dct_chisquare(self, pil_img):
        self.calls.append("dct")
        return []


@pytest.mark.parametrize("size, mode, mime, expected", [
    ((31, 40), "RGB", "image/png", []),
    ((40, 31), "RGB", "image/png", []),
    ((32, 32), "RGB", "image/png", ["lsb", "alpha", "iii", "dct"]),
    ((32, 32), "P", "image/png", ["lsb", "alpha", "palette", "iii", "dct"]),
    ((32, 32), "RGB", "image/jpeg", ["alpha", "iii", "dct"]),
    ((32, 32), "RGB", "image/JPEG", ["lsb", "alpha", "iii", "dct"]),
    ((32, 32), "RGB", "image/jpg", ["lsb", "alpha", "iii", "dct"]),
])
def test_size_gate_and_test_order(size, mode, mime, expected):
    audit = Recording()
    data = encode(noisy(size).convert(mode), "PNG") + bytes(200)
    signals, payload = audit._analyze_image(DetectedImage(data, mime, "t"))
    assert audit.calls == expected
    assert [s.method for s in signals] == (["appended_data"] if mime == "image/png" else [])
    assert payload is None


def test_a_failing_test_ends_the_image_but_keeps_what_it_found(caplog):
    class Failing(Recording):
        def _alpha_channel_audit(self, pil_img):
            raise RuntimeError("alpha broke")

    audit = Failing()
    image = DetectedImage(PNG + bytes(200), "image/png", "img-7")
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        signals, payload = audit._analyze_image(image)
    assert [s.method for s in signals] == ["appended_data"] and payload is None
    assert audit.calls == ["lsb"]
    assert "[PixelResidueAudit] Failed on img-7: alpha broke" in [r.getMessage() for r in caplog.records]


def test_a_replaced_pipeline_is_unpacked_as_the_host_unpacks():
    class Listing(pra.PixelResidueAudit):
        def __init__(self, answer):
            super().__init__()
            self.answer = answer

        def _analyze_image(self, img):
            return self.answer

    found = asyncio.run(Listing([[sig("palette", 1.0)], b"bits"]).analyze([None]))
    assert (found.composite_score, found.extracted_lsb_payload) == (30.0, b"bits")
    for answer, error, message in [
        (5, TypeError, r"^cannot unpack non-iterable int object$"),
        ([[]], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        (([], None, 1), ValueError, r"^too many values to unpack \(expected 2\)$"),
    ]:
        with pytest.raises(error, match=message):
            asyncio.run(Listing(answer).analyze([None]))


def test_the_pipeline_reads_its_constants_at_each_call(monkeypatch):
    audit = Recording()
    image = DetectedImage(FLAT_PNG + bytes(100), "image/png", "t")
    assert audit._analyze_image(image)[0] == [] and audit.calls
    monkeypatch.setattr(pra, "_APPENDED_MIN_BYTES", 100)
    monkeypatch.setattr(pra, "_MIN_DIMENSION_PX", 41)
    audit.calls.clear()
    signals, _ = audit._analyze_image(image)
    assert [s.detail for s in signals] == ["100 bytes appended after image/png end marker (unexplained trailer)"]
    assert audit.calls == []
    monkeypatch.setattr(pra, "_MIN_DIMENSION_PX", 32)
    monkeypatch.setattr(pra, "_MAX_IMAGE_PIXELS", 40 * 40 - 1)
    assert [s.method for s in audit._analyze_image(image)[0]] == ["appended_data"]
    assert audit.calls == []
    monkeypatch.setattr(pra, "_MIN_DIMENSION_PX", "32")   # the comparison's TypeError ends the image
    assert [s.method for s in audit._analyze_image(image)[0]] == ["appended_data"]
    assert audit.calls == []


def gif_declaring(width, height):
    """A 37-byte GIF whose screen is width x height and whose one frame is a
    single pixel: decoding it fills the whole screen from almost nothing."""
    data = bytearray(encode(Image.new("P", (1, 1)), "GIF"))
    data[6:10] = struct.pack("<HH", width, height)
    return bytes(data)


@pytest.mark.parametrize("size, decoded", [((8000, 5000), True), ((8000, 5001), False), ((5001, 8000), False)])
def test_the_pixel_limit_ends_the_pipeline_before_decoding_but_keeps_appended_data(size, decoded, caplog):
    audit = Recording()
    image = DetectedImage(gif_declaring(*size) + bytes(200), "image/gif", "screen")
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        result = asyncio.run(audit.analyze([image]))
    assert [s.method for s in result.signals] == ["appended_data"] and result.images_analyzed == 1
    assert audit.calls == (["lsb", "alpha", "palette", "iii", "dct"] if decoded else [])
    refused = (f"[PixelResidueAudit] Failed on screen: Image size ({size[0]} x {size[1]} pixels) exceeds "
               "limit of 40000000 pixels, could be decompression bomb")
    assert [r.getMessage() for r in caplog.records] == ([] if decoded else [refused])


@pytest.mark.slow
def test_an_image_of_exactly_the_pixel_limit_is_decoded_and_tested(caplog):
    image = DetectedImage(encode(Image.new("RGBA", (8000, 5000), (1, 2, 3, 100)), "PNG"), "image/png", "big")
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        result = asyncio.run(pra.PixelResidueAudit().analyze([image]))
    assert [s.method for s in result.signals] == ["alpha_channel"]   # read from the decoded pixels
    assert caplog.records == []


def test_bombs_answer_at_once_with_flat_memory(run_python):
    resource = pytest.importorskip("resource")
    done = run_python("""
        import asyncio, io, json, logging, resource, struct, time, warnings, zlib
        from PIL import Image
        from velquora_tessaron_selfhost._engine.analyzers import pixel_residue_audit as pra
        from velquora_tessaron_selfhost._engine.analyzers.media_sorter import DetectedImage

        warnings.simplefilter("ignore")   # Pillow warns of 144 MP at open
        messages = []
        handler = logging.Handler()
        handler.emit = lambda record: messages.append(record.getMessage())
        pra.logger.addHandler(handler)
        pra.logger.setLevel(logging.DEBUG)

        def encoded(img, fmt, **options):
            buffer = io.BytesIO()
            img.save(buffer, fmt, **options)
            return bytearray(buffer.getvalue())

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        side = 12000
        gif = encoded(Image.new("P", (1, 1)), "GIF")          # screen of 12000 x 12000, one pixel
        gif[6:10] = struct.pack("<HH", side, side)
        png = (b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress((b"\\0" + bytes(side // 8)) * side, 9)) + chunk(b"IEND", b""))
        webp = encoded(Image.new("RGB", (16, 16), (10, 20, 30)), "WEBP", lossless=True)
        header = int.from_bytes(webp[21:25], "little")   # flat pixels cost no bits at any size
        webp[21:25] = (header & ~(2**28 - 1) | (side - 1) | (side - 1) << 14).to_bytes(4, "little")
        bombs = [("gif", bytes(gif), "image/gif"), ("png", png, "image/png"), ("webp", bytes(webp), "image/webp")]

        audit = pra.PixelResidueAudit()
        for name, data, mime in bombs:
            assert Image.open(io.BytesIO(data)).size == (side, side)
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            start = time.perf_counter()
            result = asyncio.run(audit.analyze([DetectedImage(data, mime, name)]))
            seconds = time.perf_counter() - start
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            print(json.dumps([name, len(data), seconds, grown, result.verdict, result.images_analyzed,
                              len(result.signals), messages.pop() if messages else None]))
    """)
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert [row[0] for row in rows] == ["gif", "png", "webp"]
    for name, size, seconds, grown_kib, verdict, count, signals, message in rows:
        # Decoded, each of these took 8 s and 1.4 to 2.9 GB.
        assert seconds < 1.0 and grown_kib < 100 * 1024, (name, size, seconds, grown_kib)
        assert (verdict, count, signals) == ("ALLOW", 1, 0)
        assert message == (f"[PixelResidueAudit] Failed on {name}: Image size (12000 x 12000 pixels) "
                           "exceeds limit of 40000000 pixels, could be decompression bomb")


def test_payload_gate_reads_stored_p_values_and_first_payload_wins():
    def signal(p):
        return pra.StegoSignal("lsb_chisquare", "R", 1.0, p, "d")

    class Gated(Recording):
        def __init__(self, p_values, payloads):
            super().__init__()
            self.p_values, self.payloads = p_values, payloads

        def _lsb_chisquare(self, pil_img):
            return [signal(self.p_values.pop(0))]

        def _extract_lsb_bytes(self, pil_img):
            self.calls.append("extract")
            return self.payloads.pop(0)

    image = DetectedImage(encode(noisy((32, 32)), "PNG"), "image/png", "t")
    audit = Gated([0.99, 0.991, 0.995, 0.999], [b"", b"first", b"second"])
    result = asyncio.run(audit.analyze([image, image, image, image]))
    assert audit.calls.count("extract") == 3   # 0.99 does not pass 1 - 0.01
    assert result.extracted_lsb_payload == b"first"


# ------------------------------------------------------------- appended data

def zip_bytes(size):
    return (b"PK\x03\x04" + bytes(range(256)) * (size // 256 + 1))[:size]


@pytest.mark.parametrize("data, mime, expected", [
    (PNG, "image/png", None),
    (JPEG, "image/jpeg", None),
    (GIF, "image/gif", None),
    (PNG + bytes(127), "image/png", None),
    (PNG + bytes(128), "image/png", (0.55, "128 bytes appended after image/png end marker (unexplained trailer)")),
    (PNG + zip_bytes(200), "image/png", (0.9, "200 bytes appended after image/png end marker — ZIP payload (polyglot)")),
    (PNG + bytes(60) + b"PK\x03\x04" + bytes(100), "image/png", (0.9, "164 bytes appended after image/png end marker — ZIP payload (polyglot)")),
    (PNG + bytes(61) + b"PK\x03\x04" + bytes(100), "image/png", (0.55, "165 bytes appended after image/png end marker (unexplained trailer)")),
    (PNG + b"%PDF" + bytes(20) + b"PK\x05\x06" + bytes(200), "image/png", (0.9, "228 bytes appended after image/png end marker — ZIP payload (polyglot)")),
    (PNG + bytes(10) + b"MZ" + bytes(200), "image/png", (0.9, "212 bytes appended after image/png end marker — PE/EXE payload (polyglot)")),
    (JPEG + b"%PDF-1.7" + bytes(492), "image/jpeg", (0.9, "500 bytes appended after image/jpeg end marker — PDF payload (polyglot)")),
    (GIF + b"#!/bin/sh\n" + bytes(190), "image/gif", (0.9, "200 bytes appended after image/gif end marker — script payload (polyglot)")),
    (PNG + bytes(300), "image/webp", None),
    (PNG + bytes(300), "image/jpg", None),
    (PNG + bytes(300), "IMAGE/PNG", None),
    (b"", "image/png", None),
])
def test_appended_data_table(data, mime, expected):
    signal = appended(data, mime)
    if expected is None:
        assert signal is None
        return
    assert (signal.method, signal.channel) == ("appended_data", "file_tail")
    assert (signal.anomaly_score, signal.detail) == expected
    assert math.isnan(signal.p_value)


@pytest.mark.parametrize("magic, label", ref.TRAILER_MAGICS)
def test_each_magic_counts_within_the_first_64_bytes(magic, label):
    inside = appended(PNG + bytes(64 - len(magic)) + magic + bytes(100))
    outside = appended(PNG + bytes(65 - len(magic)) + magic + bytes(100))
    assert (inside.anomaly_score, inside.detail.split(" — ")[1]) == (0.9, f"{label} payload (polyglot)")
    assert (outside.anomaly_score, outside.detail.endswith("(unexplained trailer)")) == (0.55, True)


def test_walking_the_format_finds_trailers_that_carry_an_end_marker():
    # Each of these hides completely behind the last occurrence of the marker.
    second_png = encode(noisy((8, 8)), "PNG")
    ends_like_png = bytes(200) + b"IEND" + b"\xae\x42\x60\x82"
    jpeg_tail = b"%PDF" + bytes(300) + b"\xff\xd9" + bytes(10)
    gif_tail = bytes(150) + b";" + bytes(20)
    cases = [(PNG + second_png, "image/png", len(second_png), "PNG"),
             (PNG + ends_like_png, "image/png", 208, None),
             (JPEG + jpeg_tail, "image/jpeg", len(jpeg_tail), "PDF"),
             (GIF + gif_tail, "image/gif", 171, None)]
    for data, mime, length, label in cases:
        assert ref.literal_trailer(data, mime) is None
        signal = appended(data, mime)
        assert signal.detail.startswith(f"{length} bytes appended after {mime} end marker")
        assert (label or "unexplained") in signal.detail


@pytest.mark.parametrize("options", [{"progressive": True}, {"restart_marker_blocks": 2}])
def test_the_jpeg_walk_follows_every_scan_and_restart(options):
    data = encode(noisy((80, 64)), "JPEG", quality=80, **options)
    assert data.count(b"\xff\xda") > 1 or any(bytes([0xFF, 0xD0 + i]) in data for i in range(8))
    tail = b"%PDF" + bytes(200) + b"\xff\xd9" + bytes(5)
    assert appended(data + tail, "image/jpeg").detail.startswith("211 bytes")


def test_a_random_gif_tail_is_measured_whole():
    rng = random.Random(5)
    hidden = 0
    for _ in range(40):
        tail = bytes(rng.randrange(256) for _ in range(400))
        assert appended(GIF + tail, "image/gif").detail.startswith("400 bytes")
        hidden += ref.literal_trailer(GIF + tail, "image/gif") is None
    assert hidden > 0   # the last 3B byte would have hidden some of them


def walk_cases():
    """Images of each format, then tails, cuts and flipped bytes."""
    frames = [noisy((24, 16), seed=k).convert("P") for k in range(2)]
    animated = io.BytesIO()
    frames[0].save(animated, "GIF", save_all=True, append_images=frames[1:], comment=b"x" * 300)
    images = [(PNG, "image/png"), (PNG + encode(noisy((8, 8)), "PNG"), "image/png"),
              (JPEG, "image/jpeg"), (encode(noisy((40, 40)), "JPEG", progressive=True), "image/jpeg"),
              (encode(noisy((40, 40)), "JPEG", restart_marker_blocks=1), "image/jpeg"),
              (GIF, "image/gif"), (animated.getvalue(), "image/gif")]
    pieces = [b"IEND", b"\xae\x42\x60\x82", b"\xff\xd9", b"\xff", b";", b"PK\x03\x04", b"%PDF", b"\x00"]
    rng = random.Random(11)
    for data, mime in images:
        for _ in range(40):
            tail = b"".join(rng.choice(pieces) if rng.random() < 0.2 else bytes([rng.randrange(256)])
                            for _ in range(rng.randrange(400)))
            whole = data + tail
            yield whole, mime
            yield whole[:rng.randrange(len(whole))], mime
            flipped = bytearray(whole)
            flipped[rng.randrange(len(whole))] ^= 1 << rng.randrange(8)
            yield bytes(flipped), mime


def test_the_format_walk_equals_the_plain_one():
    audit = pra.PixelResidueAudit()
    for data, mime in walk_cases():
        signal = audit._detect_appended_data(DetectedImage(data, mime))
        found = None if signal is None else (int(signal.detail.split(" ")[0]),
                                             signal.detail.partition(" — ")[2].partition(" payload")[0] or None)
        assert found == ref.walked_trailer(data, mime), (mime, len(data))


def test_a_file_the_walk_cannot_follow_falls_back_to_the_last_marker():
    broken = [(PNG[:8] + b"\xff\xff\xff\xff" + PNG[12:], "image/png", b"IEND\0\0\0\0"),
              (JPEG[:4] + b"\xff\xff" + JPEG[6:], "image/jpeg", b"\xff\xd9"),
              (GIF[:-1] + b"\x99", "image/gif", b";")]
    for data, mime, marker in broken:
        assert appended(data + marker + bytes(150), mime).detail.startswith("150 bytes")
        assert appended(data + marker + bytes(150) + marker + bytes(4), mime) is None


def test_appended_data_reads_missing_attributes_as_empty_and_rejects_text():
    class Bare:
        pass
    audit = pra.PixelResidueAudit()
    assert audit._detect_appended_data(Bare()) is None
    assert audit._detect_appended_data(DetectedImage(None, "image/png")) is None
    assert audit._detect_appended_data(DetectedImage("text", "image/webp")) is None
    with pytest.raises(TypeError, match=r"^a bytes-like object is required, not 'str'$"):
        audit._detect_appended_data(DetectedImage("text", "image/png"))
    assert audit._detect_appended_data(DetectedImage(bytearray(PNG + bytes(128)), "image/png")).anomaly_score == 0.55


def test_polyglot_alone_blocks_and_unexplained_trailer_challenges():
    audit = pra.PixelResidueAudit()
    polyglot = asyncio.run(audit.analyze([DetectedImage(FLAT_PNG + zip_bytes(300), "image/png", "a")]))
    trailer = asyncio.run(audit.analyze([DetectedImage(FLAT_PNG + bytes(300), "image/png", "b")]))
    assert (polyglot.verdict, polyglot.composite_score, polyglot.confidence) == ("BLOCK", 72.0, 0.72)
    assert (trailer.verdict, trailer.composite_score, trailer.confidence, trailer.is_stego) == ("CHALLENGE", 44.0, 0.44, True)


# ---------------------------------------------------------------- aggregation

def sig(method, score):
    return pra.StegoSignal(method, "x", score, NAN, "")


@pytest.mark.parametrize("signals, expected", [
    ([], (0.0, "ALLOW", 0.1)),
    ([sig("lsb_chisquare", 0.0), sig("palette", 0.0)], (0.0, "ALLOW", 1.0)),
    ([sig("lsb_chisquare", 0.7), sig("lsb_chisquare", 1.0)], (40.0, "CHALLENGE", 0.4)),
    ([sig("lsb_chisquare", 1.0), sig("lsb_chisquare", 0.7)], (40.0, "CHALLENGE", 0.4)),
    ([sig("lsb_chisquare", 1.0), sig("alpha_channel", 1.0)], (70.0, "BLOCK", 0.7)),
    ([sig("lsb_chisquare", 0.9), sig("alpha_channel", 0.8)], (60.0, "CHALLENGE", 0.6)),
    ([sig("lsb_chisquare", 1.0), sig("dct_chisquare", 1.0)], (85.0, "BLOCK", 0.85)),
    ([sig(m, 1.0) for m in ("lsb_chisquare", "alpha_channel", "palette", "image_in_image", "dct_chisquare")],
     (100.0, "BLOCK", 0.95)),
    ([sig("mystery", 1.0)], (20.0, "ALLOW", 0.8)),
    ([sig("appended_data", 0.9)], (72.0, "BLOCK", 0.72)),
])
def test_aggregate_table(signals, expected):
    composite, verdict, confidence = pra.PixelResidueAudit()._aggregate(signals)
    assert (composite, verdict) == expected[:2]
    assert confidence == pytest.approx(expected[2], abs=1e-12)
    assert (composite, verdict, confidence) == ref.aggregate(signals)


def test_cut_offs_after_rounding():
    class Fixed(pra.PixelResidueAudit):
        def __init__(self, composite):
            super().__init__()
            self.composite = composite

        def _aggregate(self, signals):
            return ref.aggregate([sig("mystery", self.composite / 20.0)])

    for composite, verdict, confidence in [(34.99, "ALLOW", 0.6501), (35.0, "CHALLENGE", 0.35)]:
        result = asyncio.run(Fixed(composite).analyze([]))
        assert (result.verdict, result.confidence) == (verdict, confidence)


def test_aggregate_equals_the_plain_rules_on_many_methods():
    rng = random.Random(4)
    names = [f"m{i}" for i in range(20000)] + ["palette", "lsb_chisquare"] * 50
    signals = [sig(rng.choice(names), rng.random() / 50) for _ in range(40000)]
    assert pra.PixelResidueAudit()._aggregate(signals) == ref.aggregate(signals)


def test_aggregate_adds_the_weighted_scores_as_the_host_sum_does():
    rng = random.Random(6)
    methods = ["lsb_chisquare", "alpha_channel", "palette", "image_in_image", "dct_chisquare",
               "appended_data", "mystery"]
    weights = [40.0, 30.0, 30.0, 40.0, 45.0, 80.0, 20.0]
    parted = 0
    for _ in range(300):
        scores = [rng.random() * 0.3 for _ in methods]  # the sum stays under the cap of 100
        signals = [sig(method, score) for method, score in zip(methods, scores)]
        assert pra.PixelResidueAudit()._aggregate(signals) == ref.aggregate(signals)
        parted += orders_part(lambda add: add([w * s for w, s in zip(weights, scores)]))
    assert parted > 20  # where the Pythons before 3.12 and after answer apart


def test_aggregate_raises_for_signals_it_cannot_read():
    with pytest.raises(AttributeError):
        pra.PixelResidueAudit()._aggregate([object()])
    with pytest.raises(TypeError):
        pra.PixelResidueAudit()._aggregate([sig("palette", "high")])
    with pytest.raises(TypeError):   # unhashable, as a dict key
        pra.PixelResidueAudit()._aggregate([sig(["palette"], 1.0)])


# ----------------------------------------------------------------- statistics

@pytest.mark.parametrize("chi2, dof, expected", [
    (5, 0, 1.0), (-1, 3, 1.0), (NAN, 3, 1.0), (math.inf, 3, 0.0), (0, 255, 1.0),
    (0, 1, 0.9505), (1, 1, 0.3187), (255, 255, 0.4882), (11.07, 5, 0.0495),
    (293.25, 255, 0.0500), (3.841, 1, 0.0472),
])
def test_chi2_pvalue_table(chi2, dof, expected):
    assert round(pra._chi2_pvalue(chi2, dof), 4) == expected
    assert pra._chi2_pvalue(chi2=chi2, dof=dof) == ref.chi2_pvalue(chi2, dof)


def test_chi2_pvalue_edges():
    assert pra._normal_sf.__doc__ == "Survival function P(Z > z) for standard normal using math.erfc."
    assert pra._chi2_pvalue(1024, 1) == pytest.approx(5.8e-87, rel=0.01)
    assert pra._chi2_pvalue(np.float64(3.0), np.int64(4)) == ref.chi2_pvalue(3.0, 4)
    assert pra._chi2_pvalue("text", 0) == 1.0   # the degrees are checked first
    assert pra._chi2_pvalue(float("inf"), 1e308) == 1.0   # sigma underflows to 0: a division by zero
    assert ref.chi2_pvalue(float("inf"), 1e308) == 1.0
    with pytest.raises(TypeError):
        pra._chi2_pvalue("text", 3)


def test_chi2_pvalue_and_normal_sf_equal_the_host_math():
    rng = random.Random(7)
    for _ in range(5000):
        chi2, dof = rng.uniform(0, 600), rng.randint(1, 300)
        assert pra._chi2_pvalue(chi2, dof) == ref.chi2_pvalue(chi2, dof)
        z = rng.uniform(-40, 40)
        assert pra._normal_sf(z) == ref.normal_sf(z)


@pytest.mark.parametrize("z, expected", [(0, 0.5), (1.96, 0.025), (-40, 1.0), (40, 0.0)])
def test_normal_sf_table(z, expected):
    assert pra._normal_sf(z=z) == pytest.approx(expected, abs=5e-5)
    assert math.isnan(pra._normal_sf(NAN))


def test_block_entropy_table():
    half = np.zeros((8, 8)); half[4:] = 255
    corner = np.zeros((20, 20)); corner[16:, :] = np.arange(20); corner[:, 16:] = 99
    assert pra._block_entropy(np.full((40, 40), 17.0)) == 0.0
    assert pra._block_entropy(np.arange(64).reshape(8, 8)) == 6.0
    assert pra._block_entropy(half) == 1.0
    assert pra._block_entropy(corner) == 0.0   # rows and columns 16 to 19 are not read
    assert pra._block_entropy(np.zeros((7, 100))) == 0.0
    assert pra._block_entropy(np.array([[12.0, 12.9] * 4] * 8)) == 0.0
    assert pra._block_entropy(np.zeros((8, 8)), block_size=-2) == 0.0
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        pra._block_entropy(np.zeros(64))
    with pytest.raises(ValueError):
        pra._block_entropy(np.zeros((8, 8)), 0)

    class ClaimsMore:
        shape = (1000, 1000)

        def astype(self, dtype):
            return np.zeros((0,) if len(self.shape) == 3 else (8, 8), np.uint8)

    for shape in [(1000, 1000), (2**62, 64), (8, 8, 2**61), (2**40, 2**40, 2**40)]:
        ClaimsMore.shape = shape
        with pytest.raises(ValueError):
            pra._block_entropy(ClaimsMore())


@pytest.mark.parametrize("shape", [(16, 16, 0), (40000, 40000, 0), (2**31, 2**31, 0), (40000, 40000, 0, 3)])
def test_block_entropy_of_an_array_without_samples_is_zero_at_once(shape):
    # Every whole block is empty, so its entropy is an empty sum; walking the
    # blocks of the large shapes would take minutes or exhaust memory.
    arr = np.broadcast_to(np.zeros((), np.uint8), shape)
    with np.errstate(invalid="ignore"):   # the plain rules divide 0 counts by 0
        assert pra._block_entropy(arr) == 0.0 == ref.block_entropy(arr[:16, :16])
    assert pra._block_entropy(arr, block_size=1) == 0.0


def test_block_entropy_equals_numpy_bit_for_bit():
    rng = np.random.default_rng(3)
    for shape, block, high in [((64, 64), 8, 256), ((203, 157), 8, 40), ((1000, 600), 8, 256),
                               ((96, 80, 3), 8, 256), ((50, 50), 5, 7), ((33, 70), 16, 256)]:
        arr = rng.integers(0, high, size=shape).astype(np.float32)
        assert pra._block_entropy(arr, block) == ref.block_entropy(arr, block)


def test_block_entropy_takes_the_mean_as_the_hosts_numpy_adds():
    # numpy before 2.3 adds a long array in chunks of its buffer size, later
    # ones all at once: the mean of 9375 blocks follows the numpy at hand.
    arr = np.random.default_rng(9).integers(0, 256, size=(1000, 600)).astype(np.uint8)
    default = np.getbufsize()
    try:
        for size in (default, 1024):
            np.setbufsize(size)
            assert pra._block_entropy(arr, 8) == ref.block_entropy(arr, 8), size
    finally:
        np.setbufsize(default)


# ------------------------------------------------------------ degraded paths

@pytest.mark.parametrize("blocked", ["PIL", "numpy"])
def test_without_pillow_or_numpy_the_module_loads_and_allows(blocked, run_python):
    done = run_python(f"""
        import asyncio, logging, sys
        sys.modules[{blocked!r}] = None
        logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stdout)
        from velquora_tessaron_selfhost._engine.analyzers import pixel_residue_audit as pra
        from velquora_tessaron_selfhost._engine.analyzers.media_sorter import DetectedImage
        audit = pra.PixelResidueAudit()
        print(pra._PIL_AVAILABLE, pra._NUMPY_AVAILABLE, audit._available)
        asyncio.run(audit.initialize())
        images = [DetectedImage(b"x" * 300, "image/png", "a")] * 3
        print(asyncio.run(audit.analyze(images)))
    """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == ("False True False" if blocked == "PIL" else "True False False")
    assert lines[1] == "[PixelResidueAudit] Unavailable — install Pillow and numpy. pip install Pillow numpy"
    assert lines[2] == ("SteganographyResult(verdict='ALLOW', is_stego=False, confidence=0.5, "
                        "composite_score=0.0, signals=[], images_analyzed=0, analysis_time_ms=0.0, "
                        "threshold_block=0.01, threshold_challenge=0.05, extracted_lsb_payload=None)")


def test_without_scipy_the_dct_test_is_skipped_and_named_unavailable(run_python):
    done = run_python("""
        import asyncio, io, logging, sys
        sys.modules["scipy"] = None
        logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stdout)
        from PIL import Image
        from velquora_tessaron_selfhost._engine.analyzers import pixel_residue_audit as pra
        from velquora_tessaron_selfhost._engine.analyzers.media_sorter import DetectedImage

        class Spy(pra.PixelResidueAudit):
            def _dct_chisquare(self, pil_img):
                print("dct called")
                return []

        audit = Spy()
        print(pra._SCIPY_AVAILABLE, pra._scipy_dctn, audit._available)
        asyncio.run(audit.initialize())
        buffer = io.BytesIO()
        Image.new("RGB", (64, 64), (10, 20, 30)).save(buffer, "PNG")
        result = asyncio.run(audit.analyze([DetectedImage(buffer.getvalue() + bytes(200), "image/png")]))
        print(result.verdict, [s.method for s in result.signals])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "False None True",
        "[PixelResidueAudit] Statistical stego detection ready (LSB chi-square, alpha audit, "
        "palette scan, image-in-image, DCT unavailable (install scipy))",
        "CHALLENGE ['appended_data']"]
