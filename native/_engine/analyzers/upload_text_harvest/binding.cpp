#include <nanobind/nanobind.h>

#include "_engine/analyzers/upload_text_harvest/limits.h"
#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"
#include "common/gc_slots.h"
#include "common/host_ops.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
using namespace vq::harvest;

VQ_MODULE(upload_text_harvest, m) {
  m.doc() = "Bounded text extraction from untrusted uploaded documents.";
  define_module_state(m);

  vq::def<"def extract_text(path: str) -> str">(m, &extract_text);
  vq::def<"def _extract_txt(path: str) -> str">(m, &extract_txt);
  vq::def<"def _extract_rtf(path: str) -> str">(m, &extract_rtf);
  vq::def<"def _extract_pdf(path: str) -> str">(m, &extract_pdf);
  vq::def<"def _guard_zip(zf: zipfile.ZipFile) -> None">(m, &guard_zip);
  vq::def<"def _extract_ooxml(path: str, part_predicate: collections.abc.Callable[[str], bool], "
          "mark_paras: bool = False) -> str">(
      m, [](nb::handle path, nb::handle part_predicate, nb::handle mark_paras) {
        return extract_ooxml(path, part_predicate, vq::truthy(mark_paras));
      });
  vq::def<"def _extract_docx(path: str) -> str">(
      m, [](nb::handle path) { return extract_office(OfficeFormat::kDocx, path); });
  vq::def<"def _extract_pptx(path: str) -> str">(
      m, [](nb::handle path) { return extract_office(OfficeFormat::kPptx, path); });
  vq::def<"def _extract_xlsx(path: str) -> str">(
      m, [](nb::handle path) { return extract_office(OfficeFormat::kXlsx, path); });
  define_format_table(m);
  // The type of a constant whose value alone does not show it, declared as a
  // Python module declares it.
  nb::dict annotations;
  annotations["SUPPORTED"] = "tuple[str, ...]";
  m.attr("__annotations__") = annotations;

  vq::def<"def _posix_rlimits() -> collections.abc.Callable[[], None] | None">(m, &posix_rlimits);
  vq::def<"def _main(argv: list[str]) -> int">(m, &child_main);

  nb::class_<DocumentRouter> router(m, "DocumentRouter", nb::dynamic_attr(),
                                    nb::type_slots(vq::gc_slots<DocumentRouter>()));
  // The default is SUBPROCESS_TIMEOUT_S as the module binds it at load; the
  // check keeps the signature's literal equal to it.
  static_assert(kSubprocessTimeoutSeconds == 30);
  vq::def<"def __init__(self, *, subprocess_timeout_s: int = 30) -> None">(router, nb::init<nb::object>());
  router.def_rw("_timeout", &DocumentRouter::timeout);
  vq::def<"def extract(self, data: bytes, filename: str) -> ExtractedDoc">(
      router,
      [](nb::handle self, nb::handle data, nb::handle filename) { return router_extract(self, data, filename); });
  vq::def<"def _run_subprocess(self, tmp_path: str) -> str">(
      router, [](nb::pointer_and_handle<DocumentRouter> self, nb::handle tmp_path) {
        return run_subprocess(self.p->timeout, tmp_path);
      });
}
