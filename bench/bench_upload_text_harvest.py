"""Document extraction cost, against the same rules in plain Python.

    PYTHONPATH=src .venv/bin/python bench/bench_upload_text_harvest.py

Seeded documents of every extractor's kind: PDFs of 1, 10 and 100 pages (about 60 words a
page), word-processing, presentation and spreadsheet documents of growing size, RTF and
plain text. Each is extracted by the module and by the plain-Python rules
(tests/reference/upload_text_harvest.py) in this process; both sides use the same parsing libraries,
so the ratio shows what the module does around them. Three tables, each with the median
milliseconds of both sides, their ratio (plain / native) and whether the answers are
identical:

1. extract_text on a file, in this process;
2. DocumentRouter.extract with the extraction step run in this process (the router's own
   work: refusals, digest, temporary file, record);
3. DocumentRouter.extract as deployed, which starts a resource-limited child interpreter
   per document (each side its own child entry).
"""

import dataclasses
import io
import os
import random
import tempfile
import zipfile

from pypdf import PdfWriter
from pypdf.generic import DecodedStreamObject, DictionaryObject, NameObject

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

from timing import median_ms

import tests_on_path  # noqa: F401
from reference import upload_text_harvest as plain

WORDS = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()
WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
SLIDE_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def words(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def make_pdf(pages, rng):
    writer = PdfWriter()
    font = writer._add_object(DictionaryObject({
        NameObject("/Type"): NameObject("/Font"),
        NameObject("/Subtype"): NameObject("/Type1"),
        NameObject("/BaseFont"): NameObject("/Helvetica"),
    }))
    for _ in range(pages):
        page = writer.add_blank_page(612, 792)
        page[NameObject("/Resources")] = DictionaryObject(
            {NameObject("/Font"): DictionaryObject({NameObject("/F1"): font})})
        lines = [words(rng, 10) for _ in range(6)]
        ops = ["BT /F1 11 Tf 72 720 Td 14 TL"] + [f"({line}) '" for line in lines] + ["ET"]
        stream = DecodedStreamObject()
        stream.set_data("\n".join(ops).encode())
        page[NameObject("/Contents")] = writer._add_object(stream.flate_encode())
    out = io.BytesIO()
    writer.write(out)
    return out.getvalue()


def make_zip(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        for name, xml in members.items():
            archive.writestr(name, '<?xml version="1.0" encoding="UTF-8"?>' + xml)
    return out.getvalue()


def make_docx(paragraphs, rng):
    """Paragraphs of ten words in runs of two, and a header."""
    def paragraph():
        runs = "".join(f"<w:r><w:t>{words(rng, 2)} </w:t></w:r>" for _ in range(5))
        return f"<w:p>{runs}</w:p>"
    body = "".join(paragraph() for _ in range(paragraphs))
    return make_zip({
        "word/document.xml": f'<w:document xmlns:w="{WORD_NS}"><w:body>{body}</w:body></w:document>',
        "word/header1.xml": f'<w:hdr xmlns:w="{WORD_NS}">{paragraph()}</w:hdr>',
    })


def make_pptx(slides, rng):
    """Slides of a title and five lines, each with its notes."""
    def text_body(lines):
        return "".join(f"<a:p><a:r><a:t>{words(rng, 6)}</a:t></a:r></a:p>" for _ in range(lines))
    members = {}
    for number in range(1, slides + 1):
        members[f"ppt/slides/slide{number}.xml"] = (
            f'<p:sld xmlns:p="{SLIDE_NS}" xmlns:a="{DRAWING_NS}"><p:cSld><p:spTree>'
            f"<p:sp><p:txBody>{text_body(1)}</p:txBody></p:sp>"
            f"<p:sp><p:txBody>{text_body(5)}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>")
        members[f"ppt/notesSlides/notesSlide{number}.xml"] = (
            f'<p:notes xmlns:p="{SLIDE_NS}" xmlns:a="{DRAWING_NS}"><p:cSld><p:spTree>'
            f"<p:sp><p:txBody>{text_body(1)}</p:txBody></p:sp></p:spTree></p:cSld></p:notes>")
    return make_zip(members)


def make_xlsx(rows, rng):
    """A shared-string table and a sheet of rows of inline strings and numbers."""
    shared = "".join(f"<si><t>{words(rng, 3)}</t></si>" for _ in range(rows))
    cells = "".join(f'<row r="{row}"><c t="inlineStr"><is><t>{words(rng, 4)}</t></is></c>'
                    f"<c><v>{row * 7}</v></c></row>" for row in range(1, rows + 1))
    return make_zip({
        "xl/sharedStrings.xml": f'<sst xmlns="{SHEET_NS}">{shared}</sst>',
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{SHEET_NS}"><sheetData>{cells}'
                                    f"</sheetData></worksheet>",
    })


def make_rtf(paragraphs, rng):
    body = "".join(f"{{\\b {words(rng, 2)}}} {words(rng, 8)}\\par\n" for _ in range(paragraphs))
    return ("{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard\n" + body + "}").encode()


def make_text(count, rng):
    return words(rng, count).encode()


def documents():
    rng = random.Random(20261212)
    for label, suffix, make, sizes in (
            ("PDF {} page(s)", ".pdf", make_pdf, (1, 10, 100)),
            ("DOCX {} paras", ".docx", make_docx, (10, 100, 1000)),
            ("PPTX {} slides", ".pptx", make_pptx, (1, 10, 100)),
            ("XLSX {} rows", ".xlsx", make_xlsx, (10, 100, 1000)),
            ("RTF {} paras", ".rtf", make_rtf, (10, 100, 1000)),
            ("text {} words", ".txt", make_text, (200, 2000, 20000))):
        for size in sizes:
            yield label.format(size), suffix, make(size, rng)


def on_disk(data, suffix):
    descriptor, path = tempfile.mkstemp(suffix=suffix)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)
    return path


def in_process(router, extract_text):
    """The router with its extraction step run in this process."""
    router._run_subprocess = extract_text
    return router


def header(title):
    print(f"\n{title} (median ms)")
    print(f"{'document':<20}{'bytes':>9}{'native ms':>11}{'plain ms':>11}{'ratio':>8}{'same':>6}")


def print_row(label, data, native_ms, plain_ms, same):
    print(f"{label:<20}{len(data):>9}{native_ms:>11.2f}{plain_ms:>11.2f}"
          f"{plain_ms / native_ms:>7.2f}x{'yes' if same else 'NO':>6}")


def extract_text_table(docs):
    header("extract_text in this process, native against the plain-Python rules")
    for label, suffix, data in docs:
        path = on_disk(data, suffix)
        try:
            native_ms = median_ms(lambda: uth.extract_text(path), 9)
            plain_ms = median_ms(lambda: plain.extract_text(path), 9)
            same = uth.extract_text(path) == plain.extract_text(path)
        finally:
            os.unlink(path)
        print_row(label, data, native_ms, plain_ms, same)


def router_table(title, docs, native_router, plain_router, runs):
    header(title)
    for label, suffix, data in docs:
        name = "upload" + suffix
        native_ms = median_ms(lambda: native_router.extract(data, name), runs)
        plain_ms = median_ms(lambda: plain_router.extract(data, name), runs)
        same = (dataclasses.astuple(native_router.extract(data, name))
                == dataclasses.astuple(plain_router.extract(data, name)))
        print_row(label, data, native_ms, plain_ms, same)


def main():
    docs = list(documents())
    extract_text_table(docs)
    router_table("DocumentRouter.extract, extraction in this process", docs,
                 in_process(uth.DocumentRouter(), uth.extract_text),
                 in_process(plain.DocumentRouter(), plain.extract_text), 9)
    smallest_and_largest = [doc for index, doc in enumerate(docs) if index % 3 != 1]
    router_table("DocumentRouter.extract through a child interpreter per document",
                 smallest_and_largest, uth.DocumentRouter(), plain.DocumentRouter(), 5)


if __name__ == "__main__":
    main()
