"""Document harvest: the module's limits, records and error class, and what loading it costs."""

import dataclasses

import pytest

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth


def test_limits_and_constants():
    assert (uth.MAX_FILE_BYTES, uth.MAX_PDF_PAGES, uth.MAX_ZIP_ENTRIES, uth.MAX_ZIP_UNCOMPRESSED) == (
        15728640, 300, 4000, 125829120)
    assert (uth.EXTRACT_TIMEOUT_S, uth.SUBPROCESS_TIMEOUT_S, uth.MAX_TEXT_CHARS) == (25, 30, 20000)
    assert (uth._RLIMIT_AS_BYTES, uth._RLIMIT_CPU_SECONDS) == (1073741824, 20)
    assert (uth._TEXT_TAG_SUFFIX, uth._PARA_TAG_SUFFIX) == ("}t", "}p")
    assert uth.SUPPORTED == (".pdf", ".docx", ".pptx", ".xlsx", ".rtf", ".txt", ".md", ".csv")
    assert list(uth._EXTRACTORS) == list(uth.SUPPORTED)
    assert uth._EXTRACTORS[".md"] is uth._extract_txt and uth._EXTRACTORS[".csv"] is uth._extract_txt
    assert uth.logger.name == uth.__name__
    import concurrent.futures
    assert uth._FuturesTimeout is concurrent.futures.TimeoutError


def test_records():
    fields = [f.name for f in dataclasses.fields(uth.ExtractedDoc)]
    assert fields == ["filename", "ext", "text", "chars", "sha256", "origin_hint"]
    a = uth.ExtractedDoc("a.pdf", ".pdf", "x", 1, "0f1e2d3c" + "0" * 56, "document:.pdf:0f1e2d3c")
    assert a == uth.ExtractedDoc(*dataclasses.astuple(a))
    assert uth.ExtractedDoc.__doc__ == "Result of extracting one document's text at the ingestion boundary."
    with pytest.raises(TypeError):
        uth.ExtractedDoc("a.pdf", ".pdf", "x", 1, "digest")

    assert uth.ExtractionError.__bases__ == (Exception,)
    assert str(uth.ExtractionError("empty document")) == "empty document"
    assert uth.ExtractionError.__module__ == uth.__name__
    assert "too big, malformed, bomb" in uth.ExtractionError.__doc__


def test_loading_imports_no_parser_and_starts_nothing(run_python):
    out = run_python(
        "import sys, threading\n"
        "from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest\n"
        "print(sorted(m for m in ('pypdf', 'striprtf', 'defusedxml') if m in sys.modules),"
        " threading.active_count())\n",
        check=True)
    assert out.stdout.strip() == "[] 1"
