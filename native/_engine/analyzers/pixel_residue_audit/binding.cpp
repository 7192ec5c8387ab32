// Host binding of PixelResidueAudit: argument handling only.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/pixel_residue_audit/aggregate.h"
#include "_engine/analyzers/pixel_residue_audit/audit.h"
#include "_engine/analyzers/pixel_residue_audit/block_entropy.h"
#include "_engine/analyzers/pixel_residue_audit/pixel_tests.h"
#include "_engine/analyzers/pixel_residue_audit/statistics.h"
#include "common/call_shape.h"
#include "common/coroutine.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/module_entry.h"

namespace nb = nanobind;
using vq::pixel::PixelResidueAudit;

namespace {

// The coroutine methods' parameters, bound as their host defs bind them.
const vq::CallShape kInitializeShape{.qualname = "PixelResidueAudit.initialize"};
const vq::CallShape kAnalyzeShape{
    .qualname = "PixelResidueAudit.analyze", .positional = {"images"}, .required = 1};

// The tests read nothing of the instance.
template <typename Result>
auto test(Result (*run)(nb::handle)) {
  return [run](const PixelResidueAudit&, nb::handle image) { return run(image); };
}

}  // namespace

VQ_MODULE(pixel_residue_audit, m) {
  vq::register_coroutine_types(m);
  vq::pixel::define_audit_module(m);

  vq::define_function(
      m, "_chi2_pvalue",
      [](nb::handle chi2, nb::handle dof) {
        const double degrees = vq::as_double(dof);  // compared first, as the guard reads
        if (degrees <= 0) return 1.0;
        return vq::pixel::chi2_pvalue(vq::as_double(chi2), degrees);
      },
      "Chi-square upper-tail p-value by the Wilson-Hilferty approximation.", nb::arg("chi2").none(),
      nb::arg("dof").none());
  vq::define_function(
      m, "_normal_sf", [](nb::handle z) { return vq::pixel::normal_sf(vq::as_double(z)); },
      "Survival function P(Z > z) for standard normal using math.erfc.", nb::arg("z").none());
  vq::define_function(m, "_block_entropy", &vq::pixel::block_entropy,
                      "Mean Shannon entropy (bits) of the whole block_size x block_size blocks.",
                      nb::arg("arr").none(), nb::arg("block_size") = 8);

  nb::class_<PixelResidueAudit> audit(
      m, "PixelResidueAudit", nb::dynamic_attr(),
      "Layer 10: statistical steganography detection on encoded images.");
  audit.def(nb::init<>())
      .def_rw("_available", &PixelResidueAudit::available)
      .def_rw("initialized", &PixelResidueAudit::initialized)
      .def("_analyze_image",
           [](nb::handle self, nb::handle img) { return vq::pixel::analyze_image(self, img); },
           nb::arg("img").none())
      .def("_detect_appended_data",
           [](const PixelResidueAudit&, nb::handle img) { return vq::pixel::detect_appended_data(img); },
           nb::arg("img").none())
      .def("_aggregate",
           [](const PixelResidueAudit&, nb::handle signals) { return vq::pixel::aggregate(signals); },
           nb::arg("signals").none())
      .def("_lsb_chisquare", test(&vq::pixel::lsb_chisquare), nb::arg("pil_img").none())
      .def("_extract_lsb_bytes", test(&vq::pixel::extract_lsb_bytes), nb::arg("pil_img").none())
      .def("_alpha_channel_audit", test(&vq::pixel::alpha_channel_audit), nb::arg("pil_img").none())
      .def("_palette_scan", test(&vq::pixel::palette_scan), nb::arg("pil_img").none())
      .def("_image_in_image", test(&vq::pixel::image_in_image), nb::arg("pil_img").none())
      .def("_dct_chisquare", test(&vq::pixel::dct_chisquare), nb::arg("pil_img").none());

  audit.attr("initialize") = vq::coroutine_method(
      "initialize", "PixelResidueAudit.initialize",
      [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        kInitializeShape.bind(args, kwargs);
        nb::object instance = nb::borrow(self);
        return vq::make_coroutine(
            [instance]() {
              return vq::Step::done(vq::pixel::initialize(nb::cast<PixelResidueAudit&>(instance)));
            },
            "PixelResidueAudit.initialize");
      },
      "(self) -> bool", "Initialize the analyzer. Always succeeds.");
  audit.attr("analyze") = vq::coroutine_method(
      "analyze", "PixelResidueAudit.analyze",
      [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        nb::object images = kAnalyzeShape.bind(args, kwargs)[0];
        nb::object instance = nb::borrow(self);
        return vq::make_coroutine(
            [instance, images]() { return vq::Step::done(vq::pixel::analyze(instance, images)); },
            "PixelResidueAudit.analyze");
      },
      "(self, images: list[DetectedImage]) -> SteganographyResult");
  vq::pixel::note_replaceable_steps(audit);
}
