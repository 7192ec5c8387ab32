"""Document harvest: PDF documents."""


import pytest

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

from .support import make_pdf, make_text_pdf, write


def test_pdf_pages_joined_with_line_feeds(tmp_path):
    assert uth._extract_pdf(write(tmp_path, "three.pdf", make_text_pdf("a", "", "b"))) == "a\n\nb"
    assert uth._extract_pdf(write(tmp_path, "none.pdf", make_pdf([]))) == ""
    assert uth._extract_pdf(write(tmp_path, "blank.pdf", make_pdf([b""] * 3))) == "\n\n"


def test_pdf_page_cap_checked_before_any_page(tmp_path, monkeypatch):
    from pypdf import PageObject

    monkeypatch.setattr(PageObject, "extract_text", lambda self: pytest.fail("no page may be read"))
    path = write(tmp_path, "long.pdf", make_pdf([b""] * 301))
    with pytest.raises(uth.ExtractionError) as caught:
        uth.extract_text(path)
    assert str(caught.value) == "PDF has 301 pages (cap 300)"
    monkeypatch.undo()
    assert uth._extract_pdf(write(tmp_path, "at_cap.pdf", make_pdf([b""] * 300))) == "\n" * 299


def test_pdf_over_page_cap_through_router():
    with pytest.raises(uth.ExtractionError, match=r"^PDF has 301 pages \(cap 300\)$"):
        uth.DocumentRouter().extract(make_pdf([b""] * 301), "long.pdf")


def test_pdf_stops_after_page_that_crosses_bound(tmp_path, monkeypatch):
    # Pages of 30000 characters against a bound of 80000: three are read.
    path = write(tmp_path, "big.pdf", make_text_pdf("a" * 30000, "b" * 30000, "c" * 30000, "d" * 30000))
    text = uth._extract_pdf(path)
    assert text == "\n".join(["a" * 30000, "b" * 30000, "c" * 30000])
    assert uth.extract_text(path) == "a" * 20000
    monkeypatch.setattr(uth, "MAX_TEXT_CHARS", 1)
    assert uth._extract_pdf(path) == "a" * 30000


def test_malformed_pdf_in_process_and_through_child(tmp_path):
    from pypdf.errors import PyPdfError

    garbage = b"%PDF-1.7\nthis is no pdf at all"
    with pytest.raises(PyPdfError) as caught:
        uth.extract_text(write(tmp_path, "bad.pdf", garbage))
    with pytest.raises(uth.ExtractionError) as boundary:
        uth.DocumentRouter().extract(garbage, "bad.pdf")
    assert str(boundary.value).startswith(type(caught.value).__name__ + ": ")
