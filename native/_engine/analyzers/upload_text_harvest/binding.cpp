/*
 * Binds the extraction functions and the router class to the host module and does no extraction
 * itself. Loading runs in a fixed order: the limits and error type come first, then the
 * extractors, then the format table built from them, and the router after that. Later calls look
 * up limits and some of these functions by name in the module's namespace, so the bound names are
 * part of how extraction works.
 */
#include <nanobind/nanobind.h>

#include "_engine/analyzers/upload_text_harvest/limits.h"
#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"
#include "common/gc_slots.h"
#include "common/host_ops.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
namespace harvest = vq::harvest;

VQ_MODULE(upload_text_harvest, m) {
  m.doc() = "Bounded text extraction from untrusted uploaded documents.";
  harvest::define_module_state(m);

  vq::def<"def extract_text(path: str) -> str">(m, &harvest::extract_text);
  vq::def<"def _extract_txt(path: str) -> str">(m, &harvest::extract_txt);
  vq::def<"def _extract_rtf(path: str) -> str">(m, &harvest::extract_rtf);
  vq::def<"def _extract_pdf(path: str) -> str">(m, &harvest::extract_pdf);
  vq::def<"def _guard_zip(zf: zipfile.ZipFile) -> None">(m, &harvest::guard_zip);
  vq::def<"def _extract_ooxml(path: str, part_predicate: collections.abc.Callable[[str], bool], "
          "mark_paras: bool = False) -> str">(
      m, [](nb::handle path, nb::handle part_predicate, nb::handle mark_paras) {
        // The flag goes by host truthiness, so a caller may pass 1 or 0 as well as a bool.
        return harvest::extract_ooxml(path, part_predicate, vq::truthy(mark_paras));
      });
  vq::def<"def _extract_docx(path: str) -> str">(
      m, [](nb::handle path) { return harvest::extract_office(harvest::OfficeFormat::kDocx, path); });
  vq::def<"def _extract_pptx(path: str) -> str">(
      m, [](nb::handle path) { return harvest::extract_office(harvest::OfficeFormat::kPptx, path); });
  vq::def<"def _extract_xlsx(path: str) -> str">(
      m, [](nb::handle path) { return harvest::extract_office(harvest::OfficeFormat::kXlsx, path); });
  // Has to follow the extractor definitions, because the table takes the function objects from the
  // module's attributes. Rebinding _extract_pdf after load therefore leaves the table's .pdf entry
  // as it was.
  harvest::define_format_table(m);
  // The type of a constant whose value alone does not show it, declared as a
  // Python module declares it.
  nb::dict annotations;
  annotations["SUPPORTED"] = "tuple[str, ...]";
  m.attr("__annotations__") = annotations;

  vq::def<"def _posix_rlimits() -> collections.abc.Callable[[], None] | None">(m, &harvest::posix_rlimits);
  vq::def<"def _main(argv: list[str]) -> int">(m, &harvest::child_main);

  nb::class_<harvest::DocumentRouter> router(m, "DocumentRouter", nb::dynamic_attr(),
                                             nb::type_slots(vq::gc_slots<harvest::DocumentRouter>()));
  // The default is SUBPROCESS_TIMEOUT_S as the module binds it at load; the
  // check keeps the signature's literal equal to it.
  static_assert(harvest::kSubprocessTimeoutSeconds == 30);
  vq::def<"def __init__(self, *, subprocess_timeout_s: int = 30) -> None">(router, nb::init<nb::object>());
  // Read again at each _run_subprocess call, so assigning it changes the time-out of the next
  // child process but not of one already running.
  router.def_rw("_timeout", &harvest::DocumentRouter::timeout);
  vq::def<"def extract(self, data: bytes, filename: str) -> ExtractedDoc">(
      router,
      [](nb::handle self, nb::handle data, nb::handle filename) {
        return harvest::router_extract(self, data, filename);
      });
  vq::def<"def _run_subprocess(self, tmp_path: str) -> str">(
      router, [](nb::pointer_and_handle<harvest::DocumentRouter> self, nb::handle tmp_path) {
        return harvest::run_subprocess(self.p->timeout, tmp_path);
      });
}
