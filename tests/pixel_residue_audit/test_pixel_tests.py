"""The image analyzer's pixel tests: low-bit pairs, payload, alpha, palette,
image in image, DCT; and the pipeline on photo-like pictures."""

import asyncio
import io
import logging

import numpy as np
import pytest
from PIL import Image
from scipy.fft import dctn

from velquora_tessaron_selfhost._engine.analyzers import pixel_residue_audit as pra
from velquora_tessaron_selfhost._engine.analyzers.media_sorter import DetectedImage

from reference import pixel_residue_audit as ref

AUDIT = pra.PixelResidueAudit()


def gray(values, width):
    values = np.asarray(values, dtype=np.uint8)
    return Image.fromarray(values.reshape(-1, width), "L")


def balanced(width=32, height=32):
    """Every value as often as its pair partner: statistic 0, p-value 1."""
    return gray(np.arange(width * height) % 256, width)


def png_bytes(img):
    buffer = io.BytesIO()
    img.save(buffer, "PNG")
    return buffer.getvalue()


def analyze(*images):
    return asyncio.run(AUDIT.analyze([DetectedImage(png_bytes(img), "image/png", "t") for img in images]))


# Edited snapshots, a camera-sized picture straight from the camera, and
# textures: none carries a payload.
PHOTOS = [ref.synthetic_photo(320, 240, 0), ref.synthetic_photo(320, 240, 1),
          ref.synthetic_photo(1024, 768, 2, edited=False), ref.textured_photo(640, 480, 3),
          ref.wood_photo(640, 480, 4)]


class FakeGray:
    """A grey image that lies about its size; conversions, bands and
    resizing give the image itself."""

    mode = "L"

    def convert(self, mode):
        return self

    def getchannel(self, band):
        return self

    def resize(self, size, resample):
        return self


class Shifting(FakeGray):
    """Claims 64 x 64 pixels at first and 4000 x 4000 after, with 4096 bytes."""

    def __init__(self):
        self.reads = 0

    @property
    def size(self):
        self.reads += 1
        return (64, 64) if self.reads == 1 else (4000, 4000)

    def tobytes(self):
        return bytes(64 * 64)


@pytest.mark.parametrize("test", ["_lsb_chisquare", "_extract_lsb_bytes", "_alpha_channel_audit",
                                  "_palette_scan", "_image_in_image", "_dct_chisquare"])
def test_a_size_that_changes_while_read_is_never_read_past(test):
    assert not getattr(AUDIT, test)(Shifting())


# ---------------------------------------------------------- low-bit pairs

@pytest.mark.parametrize("mode, letters", [
    ("L", "L"), ("LA", "LA"), ("RGB", "RGB"), ("RGBA", "RGBA"),
    ("P", "RGB"), ("CMYK", "RGB"), ("1", "RGB"), ("YCbCr", "RGB"),
])
def test_lsb_bands_follow_the_mode(mode, letters):
    img = balanced().convert(mode)
    signals = AUDIT._lsb_chisquare(pil_img=img)
    expected = [(letter, p, score) for letter, p, score in ref.lsb_bands(img) if score > 0]
    assert [(s.channel, s.p_value, s.anomaly_score) for s in signals] == \
        [(letter, round(p, 6), round(score, 4)) for letter, p, score in expected]
    assert {s.method for s in signals} <= {"lsb_chisquare"}
    assert len(signals) <= len(letters) and all(s.channel in letters for s in signals)


def test_lsb_flags_even_pairs_and_skips_small_bands():
    signal, = AUDIT._lsb_chisquare(balanced())
    assert (signal.channel, signal.anomaly_score, signal.p_value) == ("L", 1.0, 1.0)
    assert signal.detail == "LSB chi-square: p=1.0000 (threshold_block=0.01, threshold_challenge=0.05)"
    assert AUDIT._lsb_chisquare(gray(np.arange(999) % 256, 999)) == []
    assert len(AUDIT._lsb_chisquare(gray(np.arange(1000) % 256, 1000))) == 1


def test_lsb_scores_between_the_two_levels():
    # Pairs (64 + d, 64 - d): the statistic is the sum of d^2 / 32.
    d = np.array([7] * 92 + [8] * 36)
    counts = np.stack([64 + d, 64 - d], axis=1).flatten()
    img = gray(np.repeat(np.arange(256), counts), 128)
    (letter, p, score), = ref.lsb_bands(img)
    assert 0.95 < p < 0.99 and 0.5 < score < 0.9
    signal, = AUDIT._lsb_chisquare(img)
    assert (signal.p_value, signal.anomaly_score) == (round(p, 6), round(score, 4))


def test_single_colour_and_uneven_pairs_give_no_low_bit_signal():
    assert AUDIT._lsb_chisquare(Image.new("RGB", (64, 64), (10, 200, 33))) == []
    for photo in PHOTOS:
        assert AUDIT._lsb_chisquare(photo) == []


def test_lsb_failure_is_logged_and_costs_only_its_signals(caplog):
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        assert AUDIT._lsb_chisquare("not an image") == []
    assert caplog.records[-1].getMessage().startswith("[PixelResidueAudit] LSB chi-square failed: ")


# ---------------------------------------------------------------- payload

def rgb(pixels, width):
    return Image.fromarray(np.asarray(pixels, dtype=np.uint8).reshape(-1, width, 3), "RGB")


def test_payload_bytes():
    assert AUDIT._extract_lsb_bytes(rgb([[1, 2, 3], [2, 4, 6], [5, 7, 8]] + [[0, 0, 0]] * 8, 11))[0] == 0xA3
    assert AUDIT._extract_lsb_bytes(rgb([[1, 1, 1]] * 10, 10)) is None
    assert AUDIT._extract_lsb_bytes(pil_img=rgb([[1, 1, 1]] * 11, 11)) == b"\xff" * 4
    assert AUDIT._extract_lsb_bytes(Image.new("RGB", (32, 32), (2, 4, 6))) == bytes(384)
    photo = PHOTOS[0]
    assert AUDIT._extract_lsb_bytes(photo) == ref.lsb_payload(photo)
    assert AUDIT._extract_lsb_bytes(photo.convert("RGBA")) == ref.lsb_payload(photo)
    grey = photo.convert("L")
    bits = np.repeat(np.array(grey).flatten() & 1, 3)
    assert AUDIT._extract_lsb_bytes(grey) == np.packbits(bits[:len(bits) // 8 * 8]).tobytes()


def test_payload_of_an_undecodable_image_is_none(caplog):
    broken = Image.open(io.BytesIO(png_bytes(PHOTOS[0])[:400]))
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        assert AUDIT._extract_lsb_bytes(broken) is None
    assert caplog.records[-1].getMessage().startswith("[PixelResidueAudit] LSB extraction failed: ")


# ------------------------------------------------------------------ alpha

def with_alpha(alpha, width, mode="RGBA"):
    base = Image.new(mode[:-1], (width, len(alpha) // width), 0)
    base.putalpha(gray(alpha, width))
    return base


@pytest.mark.parametrize("img, expected", [
    (Image.new("RGB", (20, 20)), None),
    (Image.new("L", (20, 20)), None),
    (Image.new("P", (20, 20)), None),
    (with_alpha([128] * 99, 9), None),
    (with_alpha([0, 255] * 50, 10), None),
    (with_alpha([128] * 30 + [255] * 70, 10), None),
    (with_alpha([128] * 40 + [0] * 60, 10), (0.5, "Alpha channel: 40.0% non-trivial values (threshold=30%)")),
    (with_alpha([128] * 31 + [0] * 69, 10, "LA"), (0.3875, "Alpha channel: 31.0% non-trivial values (threshold=30%)")),
    (with_alpha([1] * 100, 10), (1.0, "Alpha channel: 100.0% non-trivial values (threshold=30%)")),
    (with_alpha([254] * 100, 10, "LA"), (1.0, "Alpha channel: 100.0% non-trivial values (threshold=30%)")),
])
def test_alpha_table(img, expected):
    signal = AUDIT._alpha_channel_audit(img)
    if expected is None:
        assert signal is None
    else:
        assert (signal.method, signal.channel) == ("alpha_channel", "A")
        assert (signal.anomaly_score, signal.detail) == expected


# ---------------------------------------------------------------- palette

def paletted(entries):
    img = Image.new("P", (40, 40))
    img.putpalette([component for entry in entries for component in entry])
    return img


def spaced(n, near_at=()):
    entries = [(i * 10, i * 10, i * 10) for i in range(n)]
    for i in near_at:
        entries[i + 1] = tuple(c + 2 for c in entries[i])
    for j in range(len(entries) - 1):
        assert j in near_at or max(abs(a - b) for a, b in zip(entries[j], entries[j + 1])) > 2
    return entries


@pytest.mark.parametrize("entries, expected", [
    (spaced(15, near_at=range(0, 14, 2)), None),
    (spaced(16, near_at=(0, 4, 8, 12)), (0.5333, "Palette: 26.7% near-duplicate adjacent entries (n=16)")),
    (spaced(17, near_at=(0, 4, 8, 12)), None),
    ([(7, 7, 7)] * 20, (1.0, "Palette: 100.0% near-duplicate adjacent entries (n=20)")),
    ([(i * 3 % 256, 0, 0) for i in range(32)], None),
    ([(i * 2 % 256, 0, 0) for i in range(32)], (1.0, "Palette: 100.0% near-duplicate adjacent entries (n=32)")),
])
def test_palette_table(entries, expected):
    img = paletted(entries)
    assert len(img.getpalette()) == 3 * len(entries)
    signal = AUDIT._palette_scan(img)
    if expected is None:
        assert signal is None
    else:
        assert (signal.method, signal.channel, signal.anomaly_score, signal.detail) == \
            ("palette", "palette") + expected


def test_palette_without_palette_or_with_a_broken_one(caplog):
    class Broken:
        def getpalette(self):
            return [1, 2, 3, 4]

    assert AUDIT._palette_scan(Image.new("RGB", (40, 40))) is None
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        assert AUDIT._palette_scan(Broken()) is None
    assert caplog.records[-1].getMessage().startswith("[PixelResidueAudit] Palette scan failed: ")


# ---------------------------------------------------------- image in image

def grain(amplitude, size=128, seed=0):
    rng = np.random.default_rng(seed)
    return gray(128 + rng.integers(-amplitude, amplitude, (size, size)), size)


def test_image_in_image_limits_and_signal():
    assert AUDIT._image_in_image(grain(8, 64).crop((0, 0, 63, 64))) is None
    assert AUDIT._image_in_image(Image.new("L", (64, 64), 90)) is None
    for img in (grain(4), grain(16, 200), grain(64), grain(8, 64), PHOTOS[0]):
        full, thumb = ref.image_in_image_entropies(img)
        signal = AUDIT._image_in_image(pil_img=img)
        if full - thumb <= 1.5:
            assert signal is None
            continue
        assert (signal.method, signal.channel) == ("image_in_image", "luminance")
        assert signal.anomaly_score == round(min((full - thumb) / 3.0, 1.0), 4)
        assert signal.detail == (f"Entropy diff: full={full:.3f} bits, thumb={thumb:.3f} bits, "
                                 f"Δ={full - thumb:.3f} (threshold=1.5)")


class Claiming(FakeGray):
    """An image whose size claims far more pixels than its bytes hold."""

    def __init__(self, size):
        self.size = size

    def tobytes(self):
        return b""


@pytest.mark.parametrize("img", [None, Claiming((64, 2**62)), Claiming((2**32, 2**32))])
def test_image_in_image_failure_is_logged(img, caplog):
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        assert AUDIT._image_in_image(img) is None
    assert caplog.records[-1].getMessage().startswith("[PixelResidueAudit] Image-in-image failed: ")


@pytest.mark.parametrize("test", ["_lsb_chisquare", "_extract_lsb_bytes", "_alpha_channel_audit",
                                  "_dct_chisquare"])
def test_a_size_whose_product_wraps_is_refused(test):
    assert not getattr(AUDIT, test)(Claiming((2**61, 2**3)))


def test_the_tests_read_their_constants_at_each_call(monkeypatch):
    monkeypatch.setattr(pra, "_P_BLOCK", 1)
    monkeypatch.setattr(pra, "_P_CHALLENGE", 2)
    monkeypatch.setattr(pra, "_ALPHA_NONTRIVIAL_RATIO", 0.05)
    monkeypatch.setattr(pra, "_ENTROPY_DIFF_THRESHOLD", 0.25)
    low_bit = AUDIT._lsb_chisquare(balanced())
    assert [(s.anomaly_score, s.detail) for s in low_bit] == \
        [(1.0, "LSB chi-square: p=1.0000 (threshold_block=1, threshold_challenge=2)")]
    alpha = AUDIT._alpha_channel_audit(with_alpha([128] * 10 + [0] * 90, 10))
    assert alpha.detail == "Alpha channel: 10.0% non-trivial values (threshold=5%)"
    img = grain(2)
    full, thumb = ref.image_in_image_entropies(img)
    assert 0.25 < full - thumb <= 1.5   # no signal at the loaded threshold
    signal = AUDIT._image_in_image(img)
    assert signal.anomaly_score == round(min((full - thumb) / 0.5, 1.0), 4)
    assert signal.detail.endswith(" (threshold=0.25)")
    dct = AUDIT._dct_chisquare(ref.synthetic_photo(320, 240, 0))
    assert [(s.p_value, s.anomaly_score) for s in dct] == [(0.0, 0.75)]   # 0.5 + 0.5 * (0 - (1 - 2)) / 2
    assert dct[0].detail.endswith(", threshold_block=1)")


# -------------------------------------------------------------------- DCT

def test_batched_transform_equals_one_call_per_block():
    blocks = np.random.default_rng(2).uniform(-128, 127, (500, 8, 8)).round()
    batched = dctn(blocks.copy(), axes=(1, 2), norm="ortho", overwrite_x=True)
    assert all(np.array_equal(batched[i], dctn(blocks[i], norm="ortho")) for i in range(len(blocks)))


@pytest.mark.parametrize("size", [(7, 100), (15, 15), (16, 32), (32, 32), (128, 128), (203, 97)])
def test_dct_equals_the_per_block_formulation(size):
    rng = np.random.default_rng(size[0])
    for img in (gray(rng.integers(0, 256, size[::-1]), size[0]),
                gray(128 + rng.integers(-3, 3, size[::-1]), size[0]),
                Image.new("L", size, 77)):
        expected = ref.dct_fit(img)
        signals = AUDIT._dct_chisquare(img)
        if expected is None or expected[1] == 0:
            assert signals == []
            continue
        p, score, n = expected
        signal, = signals
        assert (signal.channel, signal.p_value, signal.anomaly_score) == ("Y", round(p, 6), round(score, 4))
        assert signal.detail == (f"DCT chi-square: p={p:.4f} (blocks={n // 63}, ac_coeffs={n}, "
                                 f"threshold_block=0.01)")


def transform_giving(ac_values, calls):
    """A stand-in for SciPy's dctn: block after block, the AC coefficients
    are `ac_values` and then 99.0 (outside the counted range); every DC
    coefficient is -1.0, which would unbalance the pair (-1, 0) if read."""
    def dctn_standin(blocks, axes=None, norm=None, overwrite_x=False):
        calls.append((blocks.shape, axes, norm, overwrite_x))
        ac = np.full(len(blocks) * 63, 99.0)
        ac[:len(ac_values)] = ac_values
        dc = np.full((len(blocks), 1), -1.0)
        return np.concatenate([dc, ac.reshape(-1, 63)], axis=1).reshape(-1, 8, 8)
    return dctn_standin


BALANCED = [-1.0, 0.0] * 50


@pytest.mark.parametrize("size, ac_values, dof", [
    ((24, 8), BALANCED, None),                           # 3 blocks: 189 coefficients
    ((32, 8), BALANCED, 1),                              # 4 blocks: 252 coefficients
    ((32, 8), BALANCED[:99], None),                      # 99 in range
    ((32, 8), BALANCED[:98] + [15.0, 15.0], 1),          # 15 counts for the 100, not in a pair
    ((32, 8), BALANCED[:98] + [16.0, -16.0], None),      # dropped, not clamped
    ((32, 8), [15.0] * 120, None),                       # no pair counted
    ((32, 8), [-15.0, -14.0] * 50, 1),
    ((32, 8), [-1.0, 0.5] * 50, 1),                      # 0.5 rounds to 0
    ((32, 8), [-1.5, -3.0] * 50, 1),                     # -1.5 rounds to -2
    ((32, 8), BALANCED[:98] + [14.5, 13.0], 3),          # 14.5 rounds to 14
    ((32, 8), BALANCED[:98] + [-14.5, -15.0], 3),        # -14.5 rounds to -14
    ((32, 8), BALANCED[:98] + [15.5, -15.5], None),      # round out to 16 and -16
    ((32, 8), [-1.0, 0.0, 1.0, 2.0] * 30, 3),
    ((32, 8), [0.0] * 100, None),                        # uneven: p near 0
])
def test_dct_limits_with_chosen_coefficients(monkeypatch, size, ac_values, dof):
    calls = []
    monkeypatch.setattr(pra, "_scipy_dctn", transform_giving(ac_values, calls))
    signals = AUDIT._dct_chisquare(Image.new("L", size, 128))
    blocks = (size[0] // 8) * (size[1] // 8)
    assert calls == ([] if blocks * 63 < 200 else [((blocks, 8, 8), (1, 2), "ortho", True)])
    if dof is None:
        assert signals == []
        return
    p = ref.chi2_pvalue(0.0, dof)
    signal, = signals
    assert (signal.method, signal.channel, signal.p_value) == ("dct_chisquare", "Y", round(p, 6))
    assert signal.anomaly_score == round(ref.pair_score(p), 4)
    assert signal.detail == f"DCT chi-square: p={p:.4f} (blocks={blocks}, ac_coeffs={blocks * 63}, threshold_block=0.01)"


def test_a_transform_of_the_wrong_shape_is_a_logged_failure(monkeypatch, caplog):
    monkeypatch.setattr(pra, "_scipy_dctn", lambda blocks, axes, norm, overwrite_x: np.zeros((1, 8, 8)))
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        assert AUDIT._dct_chisquare(Image.new("L", (64, 64))) == []
    assert caplog.records[-1].getMessage().startswith("[PixelResidueAudit] DCT chi-square failed: ")


def test_dct_flags_even_pairs_not_a_uniform_or_photo_picture():
    noise = gray(np.random.default_rng(0).integers(0, 256, (256, 256)), 256)
    signal, = AUDIT._dct_chisquare(noise)
    assert signal.anomaly_score == 1.0 and signal.p_value > 0.99
    assert AUDIT._dct_chisquare(Image.new("RGB", (64, 64), (120, 120, 120))) == []
    for photo in PHOTOS:
        assert AUDIT._dct_chisquare(photo) == []


def test_dct_without_the_transform_logs_and_finds_nothing(monkeypatch, caplog):
    monkeypatch.setattr(pra, "_scipy_dctn", None)
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        assert AUDIT._dct_chisquare(PHOTOS[0]) == []
        assert AUDIT._dct_chisquare(Image.new("L", (7, 100))) == []
    assert [r.getMessage()[:47] for r in caplog.records] == ["[PixelResidueAudit] DCT chi-square failed: 'Non"]


# -------------------------------------------------- pipeline and the verdict

def test_clean_pictures_pass_and_every_test_equals_the_plain_formulation():
    pictures = PHOTOS + [PHOTOS[1].convert("L"), PHOTOS[2].convert("P"), Image.new("RGB", (300, 200), (40, 90, 160))]
    for picture in pictures:
        result = analyze(picture)
        assert (result.verdict, result.is_stego, result.signals) == ("ALLOW", False, [])
        assert result.extracted_lsb_payload is None


def test_random_low_bits_are_flagged_and_their_payload_extracted():
    for seed, photo in enumerate(PHOTOS):
        stego = ref.with_random_low_bits(photo, seed)
        result = analyze(photo, stego)
        assert result.is_stego and result.verdict == "CHALLENGE"
        assert {s.method for s in result.signals} == {"lsb_chisquare"}
        assert 1.0 in [s.anomaly_score for s in result.signals]
        assert result.extracted_lsb_payload == ref.lsb_payload(stego)
        assert result.images_analyzed == 2


def pipeline_cases():
    """(bytes, declared type) of images that raise each kind of signal, and of some that
    stop the pipeline early."""
    rng = np.random.default_rng(7)
    stego = ref.with_random_low_bits(PHOTOS[0])
    noisy_alpha = PHOTOS[1].convert("RGBA")
    noisy_alpha.putalpha(gray(rng.integers(0, 256, 320 * 240), 320))
    near_duplicates = Image.fromarray(rng.integers(0, 64, (64, 64), dtype=np.uint8), "P")
    near_duplicates.putpalette([min(index // 3, 255) for index in range(768)])
    noise = Image.fromarray(rng.integers(0, 256, (96, 96, 3), dtype=np.uint8), "RGB")
    small = png_bytes(PHOTOS[0].crop((0, 0, 31, 40)))
    jpeg = io.BytesIO()
    PHOTOS[3].save(jpeg, "JPEG", quality=90)
    return [
        (png_bytes(PHOTOS[0]), "image/png"), (png_bytes(stego), "image/png"),
        (png_bytes(stego), "image/jpeg"), (png_bytes(stego), "image/JPEG"),
        (png_bytes(noisy_alpha), "image/png"), (png_bytes(near_duplicates), "image/png"),
        (png_bytes(noise), "image/png"), (jpeg.getvalue(), "image/jpeg"),
        (small + b"PK\x03\x04" + bytes(300), "image/png"), (png_bytes(PHOTOS[2]) + bytes(127), "image/png"),
        (b"not an image at all", "image/png"),
    ]


def test_the_pipeline_runs_the_tests_the_plain_pipeline_runs():
    for data, mime in pipeline_cases():
        image = DetectedImage(data, mime, "t")
        signals, payload = AUDIT._analyze_image(image)
        assert ([(s.method, s.channel) for s in signals], payload) == ref.analyze_image(image), mime


def test_the_first_reading_of_the_pair_tests_would_judge_the_other_way():
    for seed, photo in enumerate(PHOTOS):
        stego = ref.with_random_low_bits(photo, seed)
        assert [score for _, _, score in ref.lsb_bands(photo, literal=True)] == [1.0, 1.0, 1.0]
        assert [score for _, _, score in ref.lsb_bands(stego, literal=True)] == [0.0, 0.0, 0.0]
        assert ref.dct_fit(photo, literal=True)[1] == 1.0
        assert AUDIT._lsb_chisquare(photo) == [] and AUDIT._lsb_chisquare(stego) != []


def test_a_failing_test_costs_only_its_own_signals(monkeypatch, caplog):
    stego = ref.with_random_low_bits(PHOTOS[0])
    monkeypatch.setattr(pra, "_scipy_dctn", None)
    with caplog.at_level(logging.DEBUG, logger=pra.logger.name):
        signals, payload = AUDIT._analyze_image(DetectedImage(png_bytes(stego), "image/png", "t"))
    assert [s.method for s in signals] == ["lsb_chisquare"] * 3 and payload == ref.lsb_payload(stego)
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("[PixelResidueAudit] DCT chi-square failed: ") for m in messages)
    assert "[PixelResidueAudit] LSB payload extracted (28800 bytes) from t — routing to QR bridge" in messages
