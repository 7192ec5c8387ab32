// Host binding of DomPayloadInspector: argument handling only.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "_engine/analyzers/dom_payload_inspector/categories.h"
#include "_engine/analyzers/dom_payload_inspector/hidden_content.h"
#include "_engine/analyzers/dom_payload_inspector/inspector.h"
#include "_engine/analyzers/dom_payload_inspector/script_pass.h"
#include "_engine/analyzers/dom_payload_inspector/url_pass.h"
#include "common/call_shape.h"
#include "common/coroutine.h"
#include "common/host_class.h"
#include "common/module_entry.h"

namespace nb = nanobind;
using vq::dom::DomPayloadInspector;

namespace {

// The coroutine methods' parameters, bound as their host defs bind them;
// analyze's `page_url` is accepted and not read.
const vq::CallShape kInitializeShape{.qualname = "DomPayloadInspector.initialize"};
const vq::CallShape kAnalyzeShape{
    .qualname = "DomPayloadInspector.analyze", .positional = {"html", "page_url"}, .required = 1};

using InspectorHandle = nb::handle_t<DomPayloadInspector>;

// Most passes and the scorers read nothing of the instance.
auto pass(nb::list (*run)(nb::handle)) {
  return [run](const DomPayloadInspector&, nb::handle soup) { return run(soup); };
}
auto pass_through_instance(nb::list (*run)(nb::handle, nb::handle)) {
  return [run](InspectorHandle self, nb::handle soup) { return run(self, soup); };
}
auto scorer(double (*score)(nb::handle)) {
  return [score](const DomPayloadInspector&, nb::handle findings) { return score(findings); };
}

}  // namespace

VQ_MODULE(dom_payload_inspector, m) {
  vq::register_coroutine_types(m);
  vq::dom::define_inspector_module(m);
  vq::define_function(
      m, "extract_categories", &vq::dom::extract_categories,
      "The threat category labels of a BrowserContentResult, \"browser_dom_attack\" last.",
      nb::arg("result").none(),
      nb::sig("def extract_categories(result: BrowserContentResult) -> list[str]"));

  nb::class_<DomPayloadInspector> inspector(
      m, "DomPayloadInspector", nb::dynamic_attr(),
      "Layer 13: hidden text, dangerous links, manipulated forms and inline scripts in raw HTML.");
  inspector.def(nb::init<>())
      .def_rw("_available", &DomPayloadInspector::available)
      .def_rw("initialized", &DomPayloadInspector::initialized)
      .def("_analyze_hidden_content", pass(&vq::dom::hidden_content_pass), nb::arg("soup").none())
      .def("_analyze_urls", pass_through_instance(&vq::dom::url_pass), nb::arg("soup").none())
      .def("_check_url",
           [](const DomPayloadInspector&, nb::handle url) { return vq::dom::check_url(url); },
           nb::arg("url").none())
      .def("_analyze_forms", pass_through_instance(&vq::dom::form_pass), nb::arg("soup").none())
      .def("_analyze_javascript", pass(&vq::dom::script_pass), nb::arg("soup").none())
      .def("_score_hidden", scorer(&vq::dom::score_hidden), nb::arg("injections").none())
      .def("_score_urls", scorer(&vq::dom::largest_confidence), nb::arg("signals").none())
      .def("_score_forms", scorer(&vq::dom::largest_confidence), nb::arg("signals").none())
      .def("_score_js", scorer(&vq::dom::score_js), nb::arg("signals").none());

  inspector.attr("initialize") = vq::coroutine_method(
      "initialize", "DomPayloadInspector.initialize",
      [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        kInitializeShape.bind(args, kwargs);
        nb::object instance = nb::borrow(self);
        return vq::make_coroutine(
            [instance]() {
              return vq::Step::done(vq::dom::initialize(nb::cast<DomPayloadInspector&>(instance)));
            },
            "DomPayloadInspector.initialize");
      },
      "(self) -> bool");
  inspector.attr("analyze") = vq::coroutine_method(
      "analyze", "DomPayloadInspector.analyze",
      [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        nb::object html = kAnalyzeShape.bind(args, kwargs)[0];
        nb::object instance = nb::borrow(self);
        return vq::make_coroutine(
            [instance, html]() { return vq::Step::done(vq::dom::analyze(instance, html)); },
            "DomPayloadInspector.analyze");
      },
      "(self, html: str | None, page_url: str | None = None) -> BrowserContentResult");
  vq::dom::note_replaceable_methods(inspector);
}
