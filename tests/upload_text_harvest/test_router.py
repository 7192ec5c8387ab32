"""Document harvest: the router's refusals, private temporary file and result record."""

import dataclasses
import hashlib
import os
import stat
import tempfile

import pytest

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

from reference import upload_text_harvest as plain

from .support import S_NS, UNSUPPORTED, make_text_pdf, make_zip, slide, word_part


@pytest.mark.parametrize("data, filename, message", [
    (b"", "a.exe", "empty document"),
    (None, "a.txt", "empty document"),
    (b"x" * 15728641, "a.txt", "file is 15728641 bytes (cap 15728640)"),
    (b"x", "", f"unsupported type ? {UNSUPPORTED}"),
    (b"x", None, f"unsupported type ? {UNSUPPORTED}"),
    (b"x", "README", f"unsupported type ? {UNSUPPORTED}"),
    (b"x", ".txt", f"unsupported type ? {UNSUPPORTED}"),
    (b"x", "document", f"unsupported type ? {UNSUPPORTED}"),
    (b"x", "notes.tar.gz", f"unsupported type .gz {UNSUPPORTED}"),
    (b"x", "memo.", f"unsupported type . {UNSUPPORTED}"),
    (b"x", "a.EXE", f"unsupported type .exe {UNSUPPORTED}"),
])
def test_router_refusals(data, filename, message, monkeypatch):
    router = uth.DocumentRouter()
    monkeypatch.setattr(uth, "_posix_rlimits", lambda: pytest.fail("a refusal must start nothing"))
    with pytest.raises(uth.ExtractionError) as caught:
        router.extract(data, filename)
    assert str(caught.value) == message
    assert caught.value.args == (message,)


def test_router_success_record():
    data = "Hello, world".encode()
    doc = uth.DocumentRouter().extract(data, "Notes.TXT")
    digest = hashlib.sha256(data).hexdigest()
    assert doc == uth.ExtractedDoc("Notes.TXT", ".txt", "Hello, world", 12, digest, "document:.txt:" + digest[:8])
    again = uth.DocumentRouter().extract(data, "other.md")
    assert again.sha256 == digest and again.origin_hint == "document:.md:" + digest[:8]


class RecordingRouter(uth.DocumentRouter):
    """Notes what the temporary file looked like when extraction began."""

    def _run_subprocess(self, tmp_path):
        mode = os.stat(tmp_path).st_mode
        self.seen = (tmp_path, stat.S_IMODE(mode), open(tmp_path, "rb").read())
        return super()._run_subprocess(tmp_path)


@pytest.mark.parametrize("filename, ext", [("Report.PDF", ".pdf"), ("../../etc/passwd.txt", ".txt")])
def test_temporary_file_is_private_and_named_only_by_extension(filename, ext, private_tempdir):
    data = make_text_pdf("Quarterly") if ext == ".pdf" else b"root:x:0:0"
    router = RecordingRouter()
    doc = router.extract(data, filename)
    path, mode, written = router.seen
    assert os.path.dirname(path) == str(private_tempdir)
    name = os.path.basename(path)
    assert name.startswith("vtdoc_") and name.endswith(ext) and "passwd" not in name and "Report" not in name
    assert mode == 0o600 and written == data
    assert (doc.filename, doc.ext) == (filename, ext)
    assert doc.text == ("Quarterly" if ext == ".pdf" else "root:x:0:0")


def test_router_cuts_text_and_accepts_empty_text():
    doc = uth.DocumentRouter().extract(b"y" * 30000, "long.txt")
    assert (len(doc.text), doc.chars) == (20000, 20000)
    doc = uth.DocumentRouter().extract(make_text_pdf(""), "blank.pdf")
    assert (doc.text, doc.chars) == ("", 0)


def test_router_accepts_document_at_size_cap():
    doc = uth.DocumentRouter().extract(b"z" * 15728640, "big.txt")
    assert doc.chars == 20000


def test_router_limits_are_read_when_used(monkeypatch):
    monkeypatch.setattr(uth, "MAX_FILE_BYTES", 10)
    monkeypatch.setattr(uth, "MAX_TEXT_CHARS", 4)
    with pytest.raises(uth.ExtractionError, match=r"^file is 11 bytes \(cap 10\)$"):
        uth.DocumentRouter().extract(b"x" * 11, "a.txt")
    # The child reads its own limits; the router's cut uses the rebound one.
    assert uth.DocumentRouter().extract(b"abcdefghij", "a.txt").text == "abcd"


def test_router_text_instead_of_bytes_fails_before_touching_disk(monkeypatch):
    monkeypatch.setattr(tempfile, "mkstemp", lambda **kw: pytest.fail("no file may be created"))
    with pytest.raises(TypeError):
        uth.DocumentRouter().extract("plain text", "a.txt")


def test_router_removes_file_on_failure_and_ignores_failed_removal(private_tempdir):
    class Failing(uth.DocumentRouter):
        def _run_subprocess(self, tmp_path):
            raise ValueError("parser broke")

    with pytest.raises(ValueError, match="parser broke"):
        Failing().extract(b"data", "a.txt")

    class RemovesItself(uth.DocumentRouter):
        def _run_subprocess(self, tmp_path):
            os.unlink(tmp_path)
            return "already gone"

    assert RemovesItself().extract(b"data", "a.txt").text == "already gone"


def test_router_construction():
    assert uth.DocumentRouter()._timeout == 30
    assert uth.DocumentRouter(subprocess_timeout_s=5)._timeout == 5
    assert uth.DocumentRouter(subprocess_timeout_s="odd")._timeout == "odd"
    with pytest.raises(TypeError):
        uth.DocumentRouter(30)
    with pytest.raises(TypeError):
        uth.DocumentRouter().extract(b"x")


DOCUMENTS_OF_EVERY_KIND = [
    ("report.pdf", make_text_pdf("first page", "", "third page")),
    ("memo.docx", make_zip([("word/document.xml", word_part(["Hel", "lo"], ["World"])),
                            ("word/footer1.xml", word_part(["Foot"], root="ftr")),
                            ("word/comments.xml", word_part(["left out"]))])),
    ("deck.PPTX", make_zip([("ppt/slides/slide1.xml", slide("Hello", "World")),
                            ("ppt/notesSlides/notesSlide1.xml", slide("note"))])),
    ("book.xlsx", make_zip([("xl/sharedStrings.xml", f'<sst xmlns="{S_NS}"><si><t>alpha</t></si></sst>'.encode()),
                            ("xl/worksheets/sheet1.xml", b"<unclosed>")])),
    ("memo.rtf", rb"{\rtf1\ansi\f0\pard Hello {\b World}\par caf\'e9\par}"),
    ("notes.md", b"line one\r\nline two \xf0\x9f\x98\x80 \xff"),
    ("broken.docx", b"PK not a zip"),
    ("broken.pdf", b"%PDF-1.4 nothing more"),
    ("empty.csv", b""),
    ("tool.exe", b"MZ"),
]


def answer(action):
    """The record as a tuple, or the refusal's class name and message."""
    try:
        return dataclasses.astuple(action())
    except Exception as error:
        return type(error).__name__, str(error)


def test_documents_of_every_kind_agree_with_the_plain_harvester():
    def in_process(router, extract_text):
        router._run_subprocess = extract_text
        return router

    native = in_process(uth.DocumentRouter(), uth.extract_text)
    reference = in_process(plain.DocumentRouter(), plain.extract_text)
    for filename, data in DOCUMENTS_OF_EVERY_KIND:
        expected = answer(lambda: reference.extract(data, filename))
        assert answer(lambda: native.extract(data, filename)) == expected, filename
    # and as deployed, each side through a child of its own
    filename, data = DOCUMENTS_OF_EVERY_KIND[1]
    assert answer(lambda: uth.DocumentRouter().extract(data, filename)) == answer(
        lambda: plain.DocumentRouter().extract(data, filename))


@pytest.mark.parametrize("close_cycle", [
    lambda router, marker: setattr(router, "_timeout", [router, marker]),
    lambda router, marker: setattr(router, "note", [router, marker]),
])
def test_a_cycle_through_a_router_is_collected(close_cycle, cycle_is_collected):
    assert cycle_is_collected(uth.DocumentRouter, close_cycle)
