#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"

#include "common/host_ops.h"
#include "common/imports.h"

namespace vq::harvest {

nb::object extract_pdf(nb::handle path) {
  nb::object reader = host_attr("pypdf", "PdfReader")(path);
  nb::object pages = reader.attr("pages");

  nb::object page_count = nb::int_(nb::len(pages));
  nb::object page_cap = module_globals().get("MAX_PDF_PAGES");
  if (page_count > page_cap) {
    raise_extraction_error(nb::str("PDF has {} pages (cap {})").format(page_count, page_cap));
  }

  // Enough text for the caller's cut with room to spare; a long document is
  // read only this far, and the page that crosses the bound stays whole.
  const Py_ssize_t stop = nb::cast<Py_ssize_t>(read_ahead_chars());
  nb::list page_texts;
  Py_ssize_t gathered = 0;
  for (nb::handle page : pages) {
    nb::object text = page.attr("extract_text")();
    if (!truthy(text)) text = nb::str("");
    page_texts.append(text);
    gathered += nb::len(text);
    if (gathered > stop) break;
  }
  return nb::str("\n").attr("join")(page_texts);
}

}  // namespace vq::harvest
