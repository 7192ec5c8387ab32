#include <nanobind/nanobind.h>

#include "upload_text_harvest.h"

#include "common/gc_slots.h"
#include "common/host_ops.h"
#include "common/module_entry.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vq::harvest;

VQ_MODULE(upload_text_harvest, m) {
  m.doc() = "Bounded text extraction from untrusted uploaded documents.";
  define_module_state(m);

  m.def("extract_text", &extract_text, "path"_a.none(), nb::sig("def extract_text(path: str) -> str"));
  m.def("_extract_txt", &extract_txt, "path"_a.none());
  m.def("_extract_rtf", &extract_rtf, "path"_a.none());
  m.def("_extract_pdf", &extract_pdf, "path"_a.none());
  m.def("_guard_zip", &guard_zip, "zf"_a.none());
  m.def(
      "_extract_ooxml",
      [](nb::handle path, nb::handle part_predicate, nb::handle mark_paras) {
        return extract_ooxml(path, part_predicate, vq::truthy(mark_paras));
      },
      "path"_a.none(), "part_predicate"_a.none(), "mark_paras"_a.none() = false);
  m.def("_extract_docx", [](nb::handle path) { return extract_office(OfficeFormat::kDocx, path); }, "path"_a.none());
  m.def("_extract_pptx", [](nb::handle path) { return extract_office(OfficeFormat::kPptx, path); }, "path"_a.none());
  m.def("_extract_xlsx", [](nb::handle path) { return extract_office(OfficeFormat::kXlsx, path); }, "path"_a.none());
  define_format_table(m);
  // The type of a constant whose value alone does not show it, declared as a
  // Python module declares it.
  nb::dict annotations;
  annotations["SUPPORTED"] = "tuple[str, ...]";
  m.attr("__annotations__") = annotations;

  m.def("_posix_rlimits", &posix_rlimits);
  m.def("_main", &child_main, "argv"_a.none());

  nb::class_<DocumentRouter>(m, "DocumentRouter", nb::dynamic_attr(),
                             nb::type_slots(vq::gc_slots<DocumentRouter>()))
      .def(nb::init<nb::object>(), nb::kw_only(), "subprocess_timeout_s"_a.none() = m.attr("SUBPROCESS_TIMEOUT_S"),
           nb::sig("def __init__(self, *, subprocess_timeout_s: int = 30) -> None"))
      .def_rw("_timeout", &DocumentRouter::timeout)
      .def(
          "extract",
          [](nb::handle self, nb::handle data, nb::handle filename) { return router_extract(self, data, filename); },
          "data"_a.none(), "filename"_a.none(),
          nb::sig("def extract(self, data: bytes, filename: str) -> ExtractedDoc"))
      .def(
          "_run_subprocess",
          [](nb::pointer_and_handle<DocumentRouter> self, nb::handle tmp_path) {
            return run_subprocess(self.p->timeout, tmp_path);
          },
          "tmp_path"_a.none());
}
