"""Document extraction cost: in process versus through the child process.

    PYTHONPATH=src python3 bench/bench_upload_text_harvest.py

Seeded PDFs of 1, 10 and 100 pages (about 60 words a page) are extracted with
extract_text in this process and with DocumentRouter.extract, which starts a
resource-limited child interpreter per document. Prints the median of a few
runs in milliseconds.
"""

import io
import os
import random
import tempfile

from pypdf import PdfWriter
from pypdf.generic import DecodedStreamObject, DictionaryObject, NameObject

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

from timing import median_ms

WORDS = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()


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
        lines = [" ".join(rng.choice(WORDS) for _ in range(10)) for _ in range(6)]
        ops = ["BT /F1 11 Tf 72 720 Td 14 TL"] + [f"({line}) '" for line in lines] + ["ET"]
        stream = DecodedStreamObject()
        stream.set_data("\n".join(ops).encode())
        page[NameObject("/Contents")] = writer._add_object(stream.flate_encode())
    out = io.BytesIO()
    writer.write(out)
    return out.getvalue()




def main():
    rng = random.Random(20261212)
    print(f"{'document':<16}{'bytes':>9}{'in process ms':>16}{'child ms':>11}")
    for pages in (1, 10, 100):
        data = make_pdf(pages, rng)
        fd, path = tempfile.mkstemp(suffix=".pdf")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        try:
            in_process = median_ms(lambda: uth.extract_text(path), runs=5)
        finally:
            os.unlink(path)
        router = uth.DocumentRouter()
        child = median_ms(lambda: router.extract(data, "bench.pdf"), runs=5)
        print(f"{f'PDF {pages} page(s)':<16}{len(data):>9}{in_process:>16.1f}{child:>11.1f}")
    text = " ".join(rng.choice(WORDS) for _ in range(20000)).encode()
    router = uth.DocumentRouter()
    child = median_ms(lambda: router.extract(text, "bench.txt"), runs=5)
    print(f"{'text 20k words':<16}{len(text):>9}{'':>16}{child:>11.1f}")


if __name__ == "__main__":
    main()
