"""Document harvest: the in-process driver, its time budget and plain text."""

import threading
import time

import pytest

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

from .support import UNSUPPORTED, make_text_pdf, write


@pytest.mark.parametrize("raw, expected", [
    (b"one\r\ntwo\rthree\nfour", "one\ntwo\nthree\nfour"),
    (b"bad \xff\xfe byte \xe2\x82", "bad \ufffd\ufffd byte \ufffd"),
    (b"\xef\xbb\xbfbom", "\ufeffbom"),
    ("h\u00e9llo \U0001f600".encode(), "h\u00e9llo \U0001f600"),
    (b"", ""),
])
def test_plain_text_in_process_and_through_child(tmp_path, raw, expected):
    assert uth.extract_text(write(tmp_path, "a.csv", raw)) == expected
    if raw:
        assert uth.DocumentRouter().extract(raw, "a.txt").text == expected


def test_plain_text_reads_a_bounded_prefix(tmp_path):
    path = write(tmp_path, "long.md", b"q" * 100000)
    assert len(uth._extract_txt(path)) == 80001
    assert uth.extract_text(path) == "q" * 20000
    # Characters are counted after line ends are translated.
    path = write(tmp_path, "crlf.txt", b"a\r\n" * 50000)
    assert uth.extract_text(path) == "a\n" * 10000


@pytest.mark.parametrize("name, message", [
    ("notes.tar.gz", f"unsupported type .gz {UNSUPPORTED}"),
    ("README", f"unsupported type  {UNSUPPORTED}"),
    (".txt", f"unsupported type  {UNSUPPORTED}"),
])
def test_driver_refuses_unsupported_before_touching_disk(tmp_path, name, message):
    missing = str(tmp_path / name)
    with pytest.raises(uth.ExtractionError) as caught:
        uth.extract_text(missing)
    assert str(caught.value) == message


def test_driver_size_cap_and_missing_file(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError):
        uth.extract_text(str(tmp_path / "missing.txt"))
    monkeypatch.setattr(uth, "MAX_FILE_BYTES", 8)
    assert uth.extract_text(write(tmp_path, "at_cap.txt", b"12345678")) == "12345678"
    with pytest.raises(uth.ExtractionError, match=r"^file is 9 bytes \(cap 8\)$"):
        uth.extract_text(path=write(tmp_path, "over.txt", b"123456789"))


def test_driver_routes_by_lowercased_extension(tmp_path):
    assert uth.extract_text(write(tmp_path, "REPORT.PDF", make_text_pdf("upper"))) == "upper"


def test_rtf_through_striprtf(tmp_path):
    rtf = rb"{\rtf1\ansi{\fonttbl\f0\fswiss Helvetica;}\f0\pard Hello {\b World}\par caf\'e9\par}"
    assert uth.extract_text(write(tmp_path, "memo.rtf", rtf)) == "Hello World\ncaf\u00e9\n"


class TestBudget:
    @pytest.fixture
    def blocked_extractor(self, monkeypatch):
        release = threading.Event()

        def wait_for_release(path):
            release.wait(10)
            return "late"

        monkeypatch.setattr(uth, "EXTRACT_TIMEOUT_S", 0.2)
        monkeypatch.setitem(uth._EXTRACTORS, ".txt", wait_for_release)
        yield
        release.set()

    def test_exceeded_budget_is_raised_when_it_expires(self, tmp_path, blocked_extractor):
        path = write(tmp_path, "slow.txt", b"x")
        started = time.monotonic()
        with pytest.raises(uth.ExtractionError, match=r"^extraction exceeded 0\.2s budget$"):
            uth.extract_text(path)
        assert time.monotonic() - started < 2

    @pytest.mark.parametrize("error", [
        ValueError("malformed"), TimeoutError("the extractor's own"), uth.ExtractionError("PDF has 301 pages (cap 300)"),
    ])
    def test_extractor_errors_pass_unchanged(self, tmp_path, monkeypatch, error):
        def failing(path):
            raise error

        monkeypatch.setitem(uth._EXTRACTORS, ".txt", failing)
        with pytest.raises(type(error)) as caught:
            uth.extract_text(write(tmp_path, "a.txt", b"x"))
        assert caught.value is error
