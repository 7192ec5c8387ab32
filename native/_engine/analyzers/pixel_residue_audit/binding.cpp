// Host binding of PixelResidueAudit: argument handling only.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/pixel_residue_audit/audit.h"
#include "_engine/analyzers/pixel_residue_audit/block_entropy.h"
#include "_engine/analyzers/pixel_residue_audit/statistics.h"
#include "_engine/analyzers/pixel_residue_audit/steps.h"
#include "common/coroutine.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
using vq::pixel::PixelResidueAudit;

VQ_MODULE(pixel_residue_audit, m) {
  vq::register_coroutine_types(m);
  // Binds the flags that the PixelResidueAudit constructor reads and the constants looked up by
  // name, so it must run before any instance is made.
  vq::pixel::define_audit_module(m);

  vq::define_function<"def _chi2_pvalue(chi2: float, dof: float) -> float">(
      m,
      [](nb::handle chi2, nb::handle dof) {
        const double degrees = vq::as_double(dof);  // compared first, as the guard reads
        // Without degrees of freedom the answer is 1.0 and chi2 is not even converted, so an
        // unusable chi2 raises nothing here.
        if (degrees <= 0) return 1.0;
        return vq::pixel::chi2_pvalue(vq::as_double(chi2), degrees);
      },
      "Chi-square upper-tail p-value by the Wilson-Hilferty approximation.");
  vq::define_function<"def _normal_sf(z: float) -> float">(
      m, [](nb::handle z) { return vq::pixel::normal_sf(vq::as_double(z)); },
      "Survival function P(Z > z) for standard normal using math.erfc.");
  vq::define_function<"def _block_entropy(arr: numpy.typing.NDArray[typing.Any], block_size: int = 8) -> float">(
      m, &vq::pixel::block_entropy, "Mean Shannon entropy (bits) of the whole block_size x block_size blocks.");

  // Dynamic attributes let a caller set a replacement step on a single instance, through which the
  // pipeline then reaches it.
  nb::class_<PixelResidueAudit> audit(m, "PixelResidueAudit", nb::dynamic_attr(),
                                      "Layer 10: statistical steganography detection on encoded images.");
  vq::def<"def __init__(self) -> None">(audit, nb::init<>());
  audit.def_rw("_available", &PixelResidueAudit::available)
      .def_rw("initialized", &PixelResidueAudit::initialized);
  // none() lets None through to the step itself instead of having the call refused at the binding.
  vq::add_step_method(audit, vq::pixel::kAnalyzeImage, nb::arg("img").none());
  vq::add_step_method(audit, vq::pixel::kDetectAppendedData, nb::arg("img").none());
  vq::add_step_method(audit, vq::pixel::kAggregate, nb::arg("signals").none());
  // Every row of the table becomes a method, so a test added there needs no line here.
  for (const vq::pixel::PipelineStep& test : vq::pixel::kPixelTests) {
    vq::add_step_method(audit, test, nb::arg("pil_img").none());
  }

  vq::add_async_method(
      audit, "PixelResidueAudit.initialize", "(self) -> bool",
      [](nb::handle self, const vq::Arguments&) {
        return vq::Step::done(vq::pixel::initialize(vq::initialized<PixelResidueAudit>(self)));
      },
      "Initialize the analyzer. Always succeeds.");
  vq::add_async_method(audit, "PixelResidueAudit.analyze", "(self, images: list[DetectedImage]) -> SteganographyResult",
                       [](nb::handle self, const vq::Arguments& arguments) {
                         // Passes self on as a host object, not as the C++ struct, because the
                         // pipeline looks up replaced steps on it. The result is complete before
                         // the Step is made, so nothing is left to await.
                         return vq::Step::done(vq::pixel::analyze(self, arguments[0]));
                       });
  // Has to follow every add_step_method call, since it records the steps of the finished class.
  vq::pixel::note_replaceable_steps(audit);
}
