import dataclasses
import gc
import hashlib
import io
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
import weakref

import pytest

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

SUPPORTED_LIST = ".pdf, .docx, .pptx, .xlsx, .rtf, .txt, .md, .csv"
LAUNCHER = os.path.join(os.path.dirname(uth.__file__), "_upload_text_harvest_child.py")


# ---- fixtures and document builders -----------------------------------------

@pytest.fixture(autouse=True)
def private_tempdir(tmp_path, monkeypatch):
    """Every test gets its own temporary directory, which must end up empty."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    yield scratch
    assert [p.name for p in scratch.iterdir()] == []


def _child_pids():
    """Processes whose parent is this test process (zombies included)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            pids.append(int(entry))
    return pids


def make_pdf(page_contents):
    """A PDF whose pages draw the given content streams with Helvetica."""
    from pypdf import PdfWriter
    from pypdf.generic import DecodedStreamObject, DictionaryObject, NameObject

    writer = PdfWriter()
    font = writer._add_object(DictionaryObject({
        NameObject("/Type"): NameObject("/Font"),
        NameObject("/Subtype"): NameObject("/Type1"),
        NameObject("/BaseFont"): NameObject("/Helvetica"),
    }))
    for content in page_contents:
        page = writer.add_blank_page(612, 792)
        page[NameObject("/Resources")] = DictionaryObject(
            {NameObject("/Font"): DictionaryObject({NameObject("/F1"): font})})
        stream = DecodedStreamObject()
        stream.set_data(content)
        page[NameObject("/Contents")] = writer._add_object(stream.flate_encode())
    out = io.BytesIO()
    writer.write(out)
    return out.getvalue()


def text_page(text):
    return b"BT /F1 12 Tf 72 720 Td (" + text.encode("latin-1") + b") Tj ET"


def make_text_pdf(*page_texts):
    return make_pdf([text_page(t) if t else b"" for t in page_texts])


def slow_pdf(operations=100_000):
    """A few kilobytes that cost the PDF library seconds of CPU: one page of
    a hundred thousand text-drawing operations."""
    return make_pdf([b"BT /F1 12 Tf (a) Tj ET\n" * operations])


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# ---- records and limits ---------------------------------------------------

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


def test_loading_imports_no_parser_and_starts_nothing():
    script = (
        "import sys, threading\n"
        "from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest\n"
        "print(sorted(m for m in ('pypdf', 'striprtf', 'defusedxml') if m in sys.modules),"
        " threading.active_count())\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[] 1"


# ---- the router -------------------------------------------------------------

UNSUPPORTED = f"(supported: {SUPPORTED_LIST})"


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


class Marker:
    """A weakly referenceable passenger that shows when a cycle is freed."""


@pytest.mark.parametrize("close_cycle", [
    lambda router, marker: setattr(router, "_timeout", [router, marker]),
    lambda router, marker: setattr(router, "note", [router, marker]),
])
def test_a_cycle_through_a_router_is_collected(close_cycle):
    router, marker = uth.DocumentRouter(), Marker()
    close_cycle(router, marker)
    alive = weakref.ref(marker)
    del router, marker
    gc.collect()
    assert alive() is None


# ---- in-process driver and plain text --------------------------------------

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


# ---- PDF --------------------------------------------------------------------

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


# ---- the child process ----------------------------------------------------

def test_rlimit_hook_applies_both_limits_in_the_child():
    hook = uth._posix_rlimits()
    assert callable(hook) and hook.__name__ == "_apply"
    assert uth._posix_rlimits() is not hook
    probe = "import resource; print(resource.getrlimit(resource.RLIMIT_AS), resource.getrlimit(resource.RLIMIT_CPU))"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, preexec_fn=hook)
    assert out.stdout.strip() == "(1073741824, 1073741824) (20, 20)"


def test_no_resource_limits_means_extraction_in_process(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "resource", None)
    assert uth._posix_rlimits() is None
    monkeypatch.setattr(subprocess, "run", lambda *a, **k: pytest.fail("no child may be started"))
    path = write(tmp_path, "a.pdf", b"%PDF-1.7\nbroken")
    from pypdf.errors import PyPdfError
    with pytest.raises(PyPdfError):
        uth.DocumentRouter()._run_subprocess(path)
    assert uth.DocumentRouter()._run_subprocess(tmp_path=write(tmp_path, "a.txt", b"in process")) == "in process"
    monkeypatch.undo()
    monkeypatch.setattr(os, "name", "nt")
    assert uth._posix_rlimits() is None


class FakeRun:
    """Stands in for the process runner and answers with fixed output."""

    def __init__(self, stdout, returncode=0):
        self.stdout, self.returncode, self.calls = stdout, returncode, []

    def __call__(self, command, **options):
        self.calls.append((command, options))
        return subprocess.CompletedProcess(command, self.returncode, self.stdout, b"trace on stderr")


@pytest.mark.parametrize("stdout, outcome", [
    (b'{"ok": true, "text": "hi", "chars": 2, "ext": ".txt"}\n', "hi"),
    (b'warning: noise\n{"ok": true, "text": "hi"}\n\n\n', "hi"),
    (b'{"ok": true, "text": "caf\\u00e9 \\ud83d\\ude00"}', "caf\u00e9 \U0001f600"),
    (b'{"ok": true, "text": "bad \xff"}', "bad \ufffd"),
    (b'{"ok": true}', ""),
    (b'{"ok": 1, "text": null}', ""),
    (b'{"ok": true, "text": "hi"}\nnot json', "unparseable"),
    (b'[1, 2]', "unparseable"),
    # A text member that is no text would reach the caller as a wrong record.
    (b'{"ok": true, "text": ["a", "b"]}', "unparseable"),
    (b'{"ok": true, "text": 42}', "unparseable"),
    (b'{"ok": true, "text": 0}', ""),
    (b'"just text"', "unparseable"),
    (b'null', "unparseable"),
    (b'[' * 100000, "unparseable"),
    (b'{"ok": false}', "extraction failed"),
    (b'{"ok": false, "error": ""}', "extraction failed"),
    (b'{"error": "no ok member"}', "no ok member"),
    (b'{"ok": false, "error": 42}', "42"),
    (b'{"ok": false, "error": "ValueError: boom"}', "ValueError: boom"),
    (b'', "no output"),
    (b' \n\t\n', "no output"),
    (None, "no output"),
])
def test_child_result_line(stdout, outcome, monkeypatch, tmp_path):
    fake = FakeRun(stdout, returncode=1)
    monkeypatch.setattr(subprocess, "run", fake)
    messages = {
        "unparseable": "extractor returned unparseable output",
        "no output": "extractor produced no output (killed by resource limit?)",
    }
    router = uth.DocumentRouter(subprocess_timeout_s=7)
    path = str(tmp_path / "doc.txt")
    if outcome in ("hi", "", "caf\u00e9 \U0001f600", "bad \ufffd"):
        assert router._run_subprocess(path) == outcome
    else:
        with pytest.raises(uth.ExtractionError) as caught:
            router._run_subprocess(path)
        assert str(caught.value) == messages.get(outcome, outcome)
    (command, options), = fake.calls
    assert command == [sys.executable, LAUNCHER, path]
    assert os.path.isabs(command[1])
    assert options["capture_output"] is True and options["timeout"] == 7
    assert options["preexec_fn"].__name__ == "_apply"


def test_child_runner_errors_pass_unchanged(monkeypatch, tmp_path):
    def cannot_start(command, **options):
        raise FileNotFoundError(2, "No such file", command[0])

    monkeypatch.setattr(subprocess, "run", cannot_start)
    with pytest.raises(FileNotFoundError):
        uth.DocumentRouter()._run_subprocess(str(tmp_path / "a.txt"))


@pytest.mark.parametrize("argv, status, payload", [
    (["prog"], 1, {"ok": False, "error": "usage: upload_text_harvest <path>"}),
    (["prog", "a", "b"], 1, {"ok": False, "error": "usage: upload_text_harvest <path>"}),
    (["prog", "MISSING"], 1, {"ok": False, "error": "file not found"}),
    (["prog", "DIRECTORY"], 1, {"ok": False, "error": "file not found"}),
    (["prog", "GOOD"], 0, {"ok": True, "text": "h\u00e9 \U0001f600", "chars": 4, "ext": ".txt"}),
    (["prog", "EXE"], 1, {"ok": False, "error": f"unsupported type .exe {UNSUPPORTED}"}),
])
def test_main(argv, status, payload, tmp_path, capsys):
    paths = {
        "MISSING": str(tmp_path / "missing.txt"),
        "DIRECTORY": str(tmp_path),
        "GOOD": write(tmp_path, "A.TXT", "h\u00e9 \U0001f600".encode()),
        "EXE": write(tmp_path, "tool.exe", b"MZ"),
    }
    argv = [paths.get(a, a) for a in argv]
    assert uth._main(argv) == status
    out = capsys.readouterr().out
    assert out.endswith("\n") and out.count("\n") == 1 and out.isascii()
    assert json.loads(out) == payload
    assert list(json.loads(out)) == list(payload)


def test_main_reports_other_errors_with_their_class_name(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "pypdf", None)
    assert uth._main(["prog", write(tmp_path, "a.pdf", b"%PDF-1.7")]) == 1
    error = json.loads(capsys.readouterr().out)["error"]
    assert error.startswith("ModuleNotFoundError: ")

    def silent(path):
        raise KeyError()

    monkeypatch.setitem(uth._EXTRACTORS, ".txt", silent)
    assert uth._main(["prog", write(tmp_path, "a.txt", b"x")]) == 1
    assert json.loads(capsys.readouterr().out) == {"ok": False, "error": "KeyError: "}


def test_launcher_runs_the_entry_as_a_real_child(tmp_path, monkeypatch):
    # Found beside the module, whatever the working directory and search path.
    monkeypatch.chdir(tmp_path)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    good = write(tmp_path, "a.txt", b"from the child")
    out = subprocess.run([sys.executable, LAUNCHER, good], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 0
    assert json.loads(out.stdout) == {"ok": True, "text": "from the child", "chars": 14, "ext": ".txt"}
    out = subprocess.run([sys.executable, LAUNCHER], capture_output=True, text=True, env=env)
    assert (out.returncode, json.loads(out.stdout)["error"]) == (1, "usage: upload_text_harvest <path>")


def test_child_leaves_at_once_after_its_budget(tmp_path):
    # The abandoned worker still sleeps; the child must not wait for it.
    path = write(tmp_path, "a.txt", b"x")
    script = (
        "import runpy, sys, time\n"
        "from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth\n"
        "uth.EXTRACT_TIMEOUT_S = 0.2\n"
        "uth._EXTRACTORS['.txt'] = lambda path: time.sleep(60)\n"
        f"sys.argv = [{LAUNCHER!r}, {path!r}]\n"
        f"runpy.run_path({LAUNCHER!r}, run_name='__main__')\n"
    )
    started = time.monotonic()
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert time.monotonic() - started < 10
    assert out.returncode == 1
    assert json.loads(out.stdout) == {"ok": False, "error": "extraction exceeded 0.2s budget"}


def test_router_through_child_without_search_path(monkeypatch, tmp_path):
    monkeypatch.delenv("PYTHONPATH", raising=False)
    monkeypatch.chdir(tmp_path)
    assert uth.DocumentRouter().extract(make_text_pdf("Quarterly", "report"), "r.pdf").text == "Quarterly\nreport"


class TestPathologicalDocuments:
    """Documents that cost far more than their size kill only their child."""

    def test_fractional_timeout_kills_the_child(self):
        data = slow_pdf()
        started = time.monotonic()
        with pytest.raises(uth.ExtractionError) as caught:
            uth.DocumentRouter(subprocess_timeout_s=0.5).extract(data, "slow.pdf")
        assert str(caught.value) == "extraction exceeded 0.5s budget"
        assert time.monotonic() - started < 5
        assert _child_pids() == []

    @pytest.mark.slow
    def test_cpu_limit_kills_the_child(self, monkeypatch):
        monkeypatch.setattr(uth, "_RLIMIT_CPU_SECONDS", 1)
        started = time.monotonic()
        with pytest.raises(uth.ExtractionError) as caught:
            uth.DocumentRouter().extract(slow_pdf(), "slow.pdf")
        assert str(caught.value) == "extractor produced no output (killed by resource limit?)"
        assert time.monotonic() - started < 10
        assert _child_pids() == []
        # The serving process is unharmed and goes on extracting.
        assert uth.DocumentRouter().extract(b"still fine", "a.txt").text == "still fine"


# ---- office documents -------------------------------------------------------

W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
S_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def make_zip(members):
    """A zip archive of (name, bytes) members, in the given order."""
    import zipfile

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return out.getvalue()


def raw_zip(entries):
    """A zip archive written field by field, so that its directory can declare
    what the test wants. Entries: (name, compressed bytes, crc, declared size)
    and optionally the compression method (deflate when absent)."""
    import struct

    body, directory = b"", b""
    for name, data, crc, declared, *method in entries:
        method = method[0] if method else 8
        encoded = name.encode()
        offset = len(body)
        body += struct.pack("<4s5H3L2H", b"PK\x03\x04", 46, 0, method, 0, 0x21, crc, len(data), declared,
                            len(encoded), 0) + encoded + data
        directory += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 46, 46, 0, method, 0, 0x21, crc, len(data),
                                 declared, len(encoded), 0, 0, 0, 0, 0, offset) + encoded
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(entries), len(entries), len(directory), len(body), 0)
    return body + directory + end


def deflated(data):
    import zlib

    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def word_part(*paragraphs, root="document"):
    """Paragraphs given as lists of runs."""
    body = "".join(
        "<w:p>" + "".join(f"<w:r><w:t>{run}</w:t></w:r>" for run in runs) + "</w:p>" for runs in paragraphs)
    return f'<w:{root} xmlns:w="{W_NS}"><w:body>{body}</w:body></w:{root}>'.encode()


def slide(*paragraphs):
    shapes = "".join(f"<p:sp><p:txBody><a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp>"
                     for text in paragraphs)
    return f'<p:sld xmlns:p="{P_NS}" xmlns:a="{A_NS}"><p:cSld><p:spTree>{shapes}</p:spTree></p:cSld></p:sld>'.encode()


def docx_text_and_peak_memory(path):
    """The text of a .docx and the peak of host allocations while reading it."""
    import tracemalloc

    tracemalloc.start()
    try:
        text = uth._extract_docx(path)
        return text, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


RELS = b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>'


def test_docx_parts_and_paragraph_marks(tmp_path):
    path = write(tmp_path, "memo.docx", make_zip([
        ("[Content_Types].xml", b"<Types/>"),
        ("word/document.xml", word_part(["Hel", "lo"], ["World"])),
        ("word/header1.xml", word_part(["Head"], root="hdr")),
        ("word/footnotes.xml", word_part(["footnote"])),
        ("word/endnotes.xml", word_part(["endnote"])),
        ("Word/document.xml", word_part(["other case"])),
        ("word/_rels/header1.xml.rels", RELS),
        ("word/footer2.xml", word_part(["Foot"], root="ftr")),
    ]))
    assert uth.extract_text(path) == "\nHello\nWorld\n" + "\nHead\n" + "\n" + "\nFoot\n"
    assert uth.DocumentRouter().extract(open(path, "rb").read(), "Memo.DOCX").text == "\nHello\nWorld\n\nHead\n\n\nFoot\n"


def test_docx_unparsable_body_leaves_header(tmp_path):
    path = write(tmp_path, "broken.docx", make_zip([
        ("word/document.xml", b"<w:document><unclosed>"),
        ("word/header1.xml", word_part(["Only header"], root="hdr")),
    ]))
    assert uth._extract_docx(path) == "\nOnly header\n"


def test_pptx_parts_run_together(tmp_path):
    path = write(tmp_path, "deck.pptx", make_zip([
        ("ppt/slideLayouts/slideLayout1.xml", slide("layout")),
        ("ppt/slides/slide2.xml", slide("Second")),
        ("ppt/slides/slide1.xml", slide("Hello", "World")),
        ("ppt/slides/_rels/slide1.xml.rels", RELS),
        ("ppt/notesMasters/notesMaster1.xml", slide("master")),
        ("ppt/notesSlides/notesSlide1.xml", slide("Speaker note")),
    ]))
    # Archive order, not slide number order; no paragraph marks.
    assert uth.extract_text(path) == "Second\n" "HelloWorld\n" "Speaker note\n"


def test_xlsx_shared_and_inline_strings(tmp_path):
    shared = f'<sst xmlns="{S_NS}"><si><t>alpha</t></si><si><t>beta</t></si></sst>'.encode()
    sheet = (f'<worksheet xmlns="{S_NS}"><sheetData><row r="1">'
             '<c r="A1" t="s"><v>0</v></c><c r="B1"><v>42</v></c>'
             '<c r="C1" t="inlineStr"><is><t>inline</t></is></c></row></sheetData></worksheet>').encode()
    path = write(tmp_path, "book.xlsx", make_zip([
        ("xl/workbook.xml", f'<workbook xmlns="{S_NS}"><sheets><sheet name="Secret"/></sheets></workbook>'.encode()),
        ("xl/sharedStrings.xml", shared),
        ("xl/worksheets/sheet1.xml", sheet),
        ("xl/worksheets/_rels/sheet1.xml.rels", RELS),
    ]))
    assert uth.extract_text(path) == "alphabeta\n" "inline\n"


@pytest.mark.parametrize("member, expected", [
    # A text element without a namespace has no "}" in its tag.
    (b"<document><body><p><t>bare</t></p></body></document>", "\n"),
    # Declarations, entity expansion and external references are refused,
    # so the part is skipped like any unparsable one.
    (b'<!DOCTYPE d [<!ENTITY who "World">]><w:document xmlns:w="' + W_NS.encode() + b'">'
     b"<w:p><w:t>&who;</w:t></w:p></w:document>", ""),
    (b'<!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
     b'<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">'
     b'<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">'
     b'<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">'
     b'<!ENTITY i "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">]><w:document xmlns:w="' + W_NS.encode() + b'">'
     b"<w:p><w:t>&i;</w:t></w:p></w:document>", ""),
    (b'<!DOCTYPE d [<!ENTITY leak SYSTEM "file:///etc/passwd">]><w:document xmlns:w="' + W_NS.encode() + b'">'
     b"<w:p><w:t>&leak;</w:t></w:p></w:document>", ""),
    # The tail after an end tag is not collected; a mark precedes its text.
    (b'<w:document xmlns:w="' + W_NS.encode() + b'"><w:p><w:t>in</w:t>tail</w:p><w:p/></w:document>', "\nin\n\n"),
])
def test_docx_element_rules_and_hostile_xml(tmp_path, member, expected):
    path = write(tmp_path, "x.docx", make_zip([("word/document.xml", member)]))
    assert uth._extract_docx(path) == expected


def test_ooxml_stops_after_part_that_crosses_bound(tmp_path):
    path = write(tmp_path, "long.docx", make_zip([
        ("word/document.xml", word_part(["x" * 100000])),
        ("word/header1.xml", word_part(["never read"], root="hdr")),
    ]))
    assert uth._extract_docx(path) == "\n" + "x" * 100000 + "\n"
    assert uth.extract_text(path) == "\n" + "x" * 19999


def test_ooxml_generic_walker_takes_any_rule(tmp_path):
    path = write(tmp_path, "any.docx", make_zip([("custom/part.xml", word_part(["A"], ["B"]))]))
    assert uth._extract_ooxml(path, lambda name: name.startswith("custom/")) == "AB\n"
    assert uth._extract_ooxml(path, lambda name: True, mark_paras=True) == "\nA\nB\n"
    assert uth._extract_ooxml(path, lambda name: False) == ""


def test_not_a_zip_archive(tmp_path):
    import zipfile

    with pytest.raises(zipfile.BadZipFile):
        uth.extract_text(write(tmp_path, "fake.docx", b"plain text, not an archive"))
    with pytest.raises(uth.ExtractionError, match=r"^BadZipFile: "):
        uth.DocumentRouter().extract(b"plain text, not an archive", "fake.xlsx")


class TestArchiveGuard:
    def entries(self, count):
        return [(f"e{i}", b"\x03\x00", 0, 0) for i in range(count)]

    def test_entry_count_at_and_over_cap(self, tmp_path):
        import zipfile

        at_cap = write(tmp_path, "at.docx", raw_zip(self.entries(4000)))
        assert uth._extract_docx(at_cap) == ""
        with zipfile.ZipFile(write(tmp_path, "over.docx", raw_zip(self.entries(4001)))) as zf:
            with pytest.raises(uth.ExtractionError) as caught:
                uth._guard_zip(zf)
        assert str(caught.value) == "OOXML has 4001 zip entries (cap 4000)"

    def test_declared_size_at_and_over_cap(self, tmp_path):
        text = word_part(["kept"])
        part = ("word/document.xml", deflated(text), __import__("zlib").crc32(text), len(text))

        def archive(total):
            # The large entries are not text parts: the guard counts them all.
            rest = total - len(text)
            return raw_zip([part, ("media/a.bin", b"\x03\x00", 0, rest // 2),
                            ("media/b.bin", b"\x03\x00", 0, rest - rest // 2)])

        assert uth._extract_docx(write(tmp_path, "at.docx", archive(125829120))) == "\nkept\n"
        with pytest.raises(uth.ExtractionError) as caught:
            uth.DocumentRouter().extract(archive(125829121), "over.pptx")
        assert str(caught.value) == (
            "OOXML uncompressed size 125829121 bytes exceeds cap 125829120 (possible zip bomb)")

    def test_count_is_checked_before_size(self, tmp_path):
        import zipfile

        entries = self.entries(4001)
        entries[0] = ("e0", b"\x03\x00", 0, 2**32 - 1)
        with zipfile.ZipFile(io.BytesIO(raw_zip(entries))) as zf:
            with pytest.raises(uth.ExtractionError, match="zip entries"):
                uth._guard_zip(zf)

    def test_member_that_inflates_past_its_declared_size(self, tmp_path):
        import zlib

        # One GiB of zeros as a megabyte of deflate data. After a full flush
        # the compressor starts afresh, so one block can be repeated.
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        block = packer.compress(b"\0" * (1 << 20)) + packer.flush(zlib.Z_FULL_FLUSH)
        bomb = block * 1024 + packer.flush()
        declared = 1000
        data = raw_zip([("word/document.xml", bomb, zlib.crc32(b"\0" * declared), declared),
                        ("word/header1.xml", deflated(word_part(["after"], root="hdr")),
                         zlib.crc32(word_part(["after"], root="hdr")), len(word_part(["after"], root="hdr")))])
        path = write(tmp_path, "bomb.docx", data)
        text, peak = docx_text_and_peak_memory(path)
        assert text == "\nafter\n"
        assert peak < 20 * 1024 * 1024
        assert uth.DocumentRouter().extract(data, "bomb.docx").text == "\nafter\n"

    def test_member_in_unboundable_compression_is_skipped(self, tmp_path):
        import bz2
        import zlib

        # 128 MiB of zeros in a couple of hundred bytes of bzip2, declared as
        # a thousand bytes: one decompression step would inflate all of it.
        packer = bz2.BZ2Compressor(9)
        bomb = b"".join(packer.compress(b"\0" * (1 << 24)) for _ in range(8)) + packer.flush()
        header = word_part(["after"], root="hdr")
        path = write(tmp_path, "bz.docx", raw_zip([
            ("word/document.xml", bomb, zlib.crc32(b"\0" * 1000), 1000, 12),
            ("word/header1.xml", deflated(header), zlib.crc32(header), len(header)),
        ]))
        text, peak = docx_text_and_peak_memory(path)
        assert text == "\nafter\n"
        assert peak < 20 * 1024 * 1024

    @pytest.mark.slow
    @pytest.mark.slow
    def test_element_flood_exhausts_only_the_child(self, monkeypatch):
        # Four million empty paragraphs: 24 MB of XML under every archive cap,
        # 35 kB compressed, whose parse needs more than the child may use
        # (the limit is lowered from 1 GiB to keep the test short).
        monkeypatch.setattr(uth, "_RLIMIT_AS_BYTES", 256 * 1024 * 1024)
        flood = (b'<w:document xmlns:w="' + W_NS.encode() + b'"><w:body>' + b"<w:p/>" * 4_000_000
                 + b"</w:body></w:document>")
        data = make_zip([("word/document.xml", flood), ("word/header1.xml", word_part(["head"], root="hdr"))])
        del flood
        doc = uth.DocumentRouter().extract(data, "flood.docx")
        # Parsed, the flood would have given thousands of paragraph marks and
        # stopped the walk; exhausted, it was dropped like an unparsable part.
        assert doc.text == "\nhead\n"
        assert _child_pids() == []
