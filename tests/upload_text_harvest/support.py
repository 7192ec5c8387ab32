"""Names the document-harvest tests share: the supported-type list, the child launcher,
this process's children, and builders of PDF and Office documents and files."""

import io
import os
import zipfile

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth


SUPPORTED_LIST = ".pdf, .docx, .pptx, .xlsx, .rtf, .txt, .md, .csv"
LAUNCHER = os.path.join(os.path.dirname(uth.__file__), "_upload_text_harvest_child.py")
UNSUPPORTED = f"(supported: {SUPPORTED_LIST})"
W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
S_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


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


def make_zip(members):
    """A zip archive of (name, bytes) members, in the given order."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return out.getvalue()


def word_part(*paragraphs, root="document"):
    """Paragraphs given as lists of runs."""
    body = "".join(
        "<w:p>" + "".join(f"<w:r><w:t>{run}</w:t></w:r>" for run in runs) + "</w:p>" for runs in paragraphs)
    return f'<w:{root} xmlns:w="{W_NS}"><w:body>{body}</w:body></w:{root}>'.encode()


def slide(*paragraphs):
    shapes = "".join(f"<p:sp><p:txBody><a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp>"
                     for text in paragraphs)
    return f'<p:sld xmlns:p="{P_NS}" xmlns:a="{A_NS}"><p:cSld><p:spTree>{shapes}</p:spTree></p:cSld></p:sld>'.encode()


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)
