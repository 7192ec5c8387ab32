"""Document harvest: Office documents and the archive guard."""

import io

import pytest

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

from .support import S_NS, W_NS, _child_pids, make_zip, slide, word_part, write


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

    @pytest.mark.slow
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
