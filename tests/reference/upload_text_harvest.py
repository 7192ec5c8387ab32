"""The document harvester's rules in plain Python.

The router's refusals, digest, private temporary file, child process and record; the
in-process driver with its one-worker time budget; and the extractors' own work around
their libraries. The libraries are the ones the module uses (pypdf, zipfile, defusedxml,
striprtf), so a ratio measures only what the module does around them.

Run as a program with one file path, this file is its own child: it prints the one JSON
result line, as the module's command-line entry does.
"""

import concurrent.futures
import dataclasses
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile

MAX_FILE_BYTES = 15 * 1024 * 1024
MAX_PDF_PAGES = 300
MAX_ZIP_ENTRIES = 4000
MAX_ZIP_UNCOMPRESSED = 120 * 1024 * 1024
EXTRACT_TIMEOUT_S = 25
SUBPROCESS_TIMEOUT_S = 30
MAX_TEXT_CHARS = 20000
_RLIMIT_AS_BYTES = 1 << 30
_RLIMIT_CPU_SECONDS = 20
_TEXT_TAG_SUFFIX = "}t"
_PARA_TAG_SUFFIX = "}p"


class ExtractionError(Exception):
    pass


@dataclasses.dataclass
class ExtractedDoc:
    filename: str
    ext: str
    text: str
    chars: int
    sha256: str
    origin_hint: str


def _extension(path):
    return os.path.splitext(path)[1].lower()


def _read_text(path, max_chars):
    with open(path, encoding="utf-8", errors="replace") as file:
        return file.read(max_chars)


# --- extractors -----------------------------------------------------------------------------

def _extract_txt(path):
    return _read_text(path, 4 * MAX_TEXT_CHARS + 1)


def _extract_rtf(path):
    from striprtf.striprtf import rtf_to_text

    return rtf_to_text(_read_text(path, MAX_FILE_BYTES + 1))


def _extract_pdf(path):
    from pypdf import PdfReader

    pages = PdfReader(path).pages
    if len(pages) > MAX_PDF_PAGES:
        raise ExtractionError(f"PDF has {len(pages)} pages (cap {MAX_PDF_PAGES})")
    page_texts, gathered = [], 0
    for page in pages:
        text = page.extract_text() or ""
        page_texts.append(text)
        gathered += len(text)
        if gathered > 4 * MAX_TEXT_CHARS:
            break
    return "\n".join(page_texts)


def _guard_zip(archive):
    entries = archive.infolist()
    if len(entries) > MAX_ZIP_ENTRIES:
        raise ExtractionError(f"OOXML has {len(entries)} zip entries (cap {MAX_ZIP_ENTRIES})")
    total = sum(entry.file_size for entry in entries)
    if total > MAX_ZIP_UNCOMPRESSED:
        raise ExtractionError(f"OOXML uncompressed size {total} bytes exceeds cap "
                              f"{MAX_ZIP_UNCOMPRESSED} (possible zip bomb)")


def _read_member(archive, name):
    """The member's bytes, at most its declared size, or None when it cannot be read."""
    try:
        entry = archive.getinfo(name)
        if entry.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            return None
        with archive.open(name) as member:
            return member.read(entry.file_size)
    except Exception:
        return None


def _parse_member(fromstring, data):
    try:
        return fromstring(data)
    except Exception:
        return None


def _extract_ooxml(path, part_predicate, mark_paras=False):
    from defusedxml.ElementTree import fromstring

    pieces, gathered = [], 0
    with zipfile.ZipFile(path, "r") as archive:
        _guard_zip(archive)
        for name in archive.namelist():
            if not part_predicate(name):
                continue
            data = _read_member(archive, name)
            root = None if data is None else _parse_member(fromstring, data)
            if root is None:
                continue
            for element in root.iter():
                tag = element.tag if isinstance(element.tag, str) else ""
                if tag.endswith(_TEXT_TAG_SUFFIX) and element.text:
                    pieces.append(element.text)
                    gathered += len(element.text)
                elif mark_paras and tag.endswith(_PARA_TAG_SUFFIX):
                    pieces.append("\n")
                    gathered += 1
            pieces.append("\n")
            gathered += 1
            if gathered > 4 * MAX_TEXT_CHARS:
                break
    return "".join(pieces)


def _extract_docx(path):
    def _pred(name):
        last_segment = name.rsplit("/", 1)[-1]
        return name == "word/document.xml" or (
            name.startswith("word/") and last_segment.startswith(("header", "footer")))
    return _extract_ooxml(path, _pred, mark_paras=True)


def _extract_pptx(path):
    def _pred(name):
        return name.endswith(".xml") and name.startswith(
            ("ppt/slides/slide", "ppt/notesSlides/notesSlide"))
    return _extract_ooxml(path, _pred)


def _extract_xlsx(path):
    def _pred(name):
        return name == "xl/sharedStrings.xml" or (
            name.startswith("xl/worksheets/") and name.endswith(".xml"))
    return _extract_ooxml(path, _pred)


_EXTRACTORS = {".pdf": _extract_pdf, ".docx": _extract_docx, ".pptx": _extract_pptx,
               ".xlsx": _extract_xlsx, ".rtf": _extract_rtf, ".txt": _extract_txt,
               ".md": _extract_txt, ".csv": _extract_txt}
SUPPORTED = tuple(_EXTRACTORS)


# --- in-process driver ----------------------------------------------------------------------

def extract_text(path):
    ext = _extension(path)
    if ext not in _EXTRACTORS:
        raise ExtractionError(f"unsupported type {ext} (supported: {', '.join(SUPPORTED)})")
    size = os.path.getsize(path)
    if size > MAX_FILE_BYTES:
        raise ExtractionError(f"file is {size} bytes (cap {MAX_FILE_BYTES})")
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    future = pool.submit(_EXTRACTORS[ext], path)
    try:
        future.exception(timeout=EXTRACT_TIMEOUT_S)
    except concurrent.futures.TimeoutError:
        pool.shutdown(wait=False)
        raise ExtractionError(f"extraction exceeded {EXTRACT_TIMEOUT_S}s budget") from None
    pool.shutdown(wait=True)
    return (future.result() or "")[:MAX_TEXT_CHARS]


# --- child process --------------------------------------------------------------------------

def _posix_rlimits():
    if os.name != "posix":
        return None
    try:
        import resource
    except ImportError:
        return None

    def _apply():
        resource.setrlimit(resource.RLIMIT_AS, (_RLIMIT_AS_BYTES, _RLIMIT_AS_BYTES))
        resource.setrlimit(resource.RLIMIT_CPU, (_RLIMIT_CPU_SECONDS, _RLIMIT_CPU_SECONDS))
    return _apply


def _main(argv):
    if len(argv) != 2:
        print(json.dumps({"ok": False, "error": "usage: upload_text_harvest <path>"}))
        return 1
    path = argv[1]
    try:
        if not os.path.isfile(path):
            raise ExtractionError("file not found")
        text = extract_text(path)
        print(json.dumps({"ok": True, "text": text, "chars": len(text),
                          "ext": _extension(path)}))
        return 0
    except ExtractionError as error:
        print(json.dumps({"ok": False, "error": str(error)}))
    except Exception as error:
        print(json.dumps({"ok": False, "error": f"{type(error).__name__}: {error}"}))
    return 1


# --- router ---------------------------------------------------------------------------------

class DocumentRouter:
    def __init__(self, *, subprocess_timeout_s=SUBPROCESS_TIMEOUT_S):
        self._timeout = subprocess_timeout_s

    def extract(self, data, filename):
        if not data:
            raise ExtractionError("empty document")
        if len(data) > MAX_FILE_BYTES:
            raise ExtractionError(f"file is {len(data)} bytes (cap {MAX_FILE_BYTES})")
        ext = _extension(filename or "")
        if ext not in _EXTRACTORS:
            raise ExtractionError(
                f"unsupported type {ext or '?'} (supported: {', '.join(SUPPORTED)})")
        digest = hashlib.sha256(data).hexdigest()
        descriptor, path = tempfile.mkstemp(prefix="vtdoc_", suffix=ext)
        try:
            with os.fdopen(descriptor, "wb") as file:
                file.write(data)
            text = (self._run_subprocess(path) or "")[:MAX_TEXT_CHARS]
        finally:
            try:
                os.unlink(path)
            except OSError:
                pass
        return ExtractedDoc(filename, ext, text, len(text), digest,
                            f"document:{ext}:{digest[:8]}")

    def _run_subprocess(self, tmp_path):
        hook = _posix_rlimits()
        if hook is None:
            return extract_text(tmp_path)
        try:
            child = subprocess.run([sys.executable, os.path.abspath(__file__), tmp_path],
                                   capture_output=True, timeout=self._timeout, preexec_fn=hook)
        except subprocess.TimeoutExpired:
            raise ExtractionError(f"extraction exceeded {self._timeout}s budget") from None
        output = (child.stdout or b"").decode("utf-8", errors="replace").strip()
        if not output:
            raise ExtractionError("extractor produced no output (killed by resource limit?)")
        try:
            result = json.loads(output.splitlines()[-1])
        except Exception:
            raise ExtractionError("extractor returned unparseable output") from None
        if not result.get("ok"):
            raise ExtractionError(str(result.get("error") or "extraction failed"))
        return result.get("text") or ""


if __name__ == "__main__":
    status = _main(sys.argv)
    sys.stdout.flush()
    # An abandoned worker after an exceeded budget must not hold the exit.
    os._exit(status)
