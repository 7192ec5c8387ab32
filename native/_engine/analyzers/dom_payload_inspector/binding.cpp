// Host binding of DomPayloadInspector: argument handling only.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/dom_payload_inspector/categories.h"
#include "_engine/analyzers/dom_payload_inspector/inspector.h"
#include "common/coroutine.h"
#include "common/module_entry.h"
#include "common/parameters.h"
#include "common/replaceable_methods.h"

namespace nb = nanobind;
using vq::dom::DomPayloadInspector;

VQ_MODULE(dom_payload_inspector, m) {
  // Everything below runs once, at import. Calling the functions it registers is left to the host.
  vq::register_coroutine_types(m);
  vq::dom::define_inspector_module(m);
  // Registering the function reads nothing from the category maps, but calling it does, so
  // define_category_maps has to have run before the first call.
  vq::define_function<"def extract_categories(result: BrowserContentResult) -> list[str]">(
      m, &vq::dom::extract_categories,
      "The threat category labels of a BrowserContentResult, \"browser_dom_attack\" last.");

  // dynamic_attr gives each instance a dictionary of its own, so the host can set attributes on it
  // beyond the ones bound here.
  nb::class_<DomPayloadInspector> inspector(
      m, "DomPayloadInspector", nb::dynamic_attr(),
      "Layer 13: hidden text, dangerous links, manipulated forms and inline scripts in raw HTML.");
  // Both fields are bound to the C++ members themselves: a host write changes the instance, and
  // `available` is reached only under its underscored name.
  inspector.def(nb::init<>())
      .def_rw("_available", &DomPayloadInspector::available)
      .def_rw("initialized", &DomPayloadInspector::initialized);
  // With none(), a None argument gets past nanobind's argument check and reaches the step, which
  // has to deal with it; without it the call would end in a TypeError.
  vq::add_step_method(inspector, vq::dom::kAnalyzeHiddenContent, nb::arg("soup").none());
  vq::add_step_method(inspector, vq::dom::kAnalyzeUrls, nb::arg("soup").none());
  vq::add_step_method(inspector, vq::dom::kCheckUrl, nb::arg("url").none());
  vq::add_step_method(inspector, vq::dom::kAnalyzeForms, nb::arg("soup").none());
  vq::add_step_method(inspector, vq::dom::kAnalyzeJavascript, nb::arg("soup").none());
  // An absent list is a valid input for scoring: score_hidden, for example, answers 0.0 for None
  // as for an empty list.
  vq::add_step_method(inspector, vq::dom::kScoreHidden, nb::arg("injections").none());
  vq::add_step_method(inspector, vq::dom::kScoreUrls, nb::arg("signals").none());
  vq::add_step_method(inspector, vq::dom::kScoreForms, nb::arg("signals").none());
  vq::add_step_method(inspector, vq::dom::kScoreJs, nb::arg("signals").none());

  // analyze's `page_url` is accepted and not read.
  vq::add_async_method(inspector, "DomPayloadInspector.initialize", "(self) -> bool",
                       [](nb::handle self, const vq::Arguments&) {
                         // The cast yields a reference, so initialize works on the host's own
                         // instance and not on a copy. The step is already done when it is
                         // returned.
                         return vq::Step::done(vq::dom::initialize(nb::cast<DomPayloadInspector&>(self)));
                       });
  vq::add_async_method(inspector, "DomPayloadInspector.analyze",
                       "(self, html: str | None, page_url: str | None = None) -> BrowserContentResult",
                       [](nb::handle self, const vq::Arguments& arguments) {
                         // Index 0 is `html`, since self is passed apart from the arguments.
                         // analyze gets the host object instead of the C++ instance, which keeps
                         // attributes set by the host within its reach.
                         return vq::Step::done(vq::dom::analyze(self, arguments[0]));
                       });
  vq::dom::note_replaceable_methods(inspector);
}
