// Threat categories of an analysed page, for the engine's later layers.
//
// extract_categories(result) maps the `method` of every hidden-content find
// and the `signal_type` of every URL, form and script signal to a category
// label through four fixed maps, in that order of lists and in list order
// within each, keeping each label once. When any label was found the list
// ends with the umbrella label "browser_dom_attack". Kinds that no map holds
// add nothing. Reads only the four lists of `result`; a missing list or
// field raises the host's AttributeError.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::dom {

namespace nb = nanobind;

// Binds `_HIDDEN_METHOD_CATEGORIES`, `_URL_SIGNAL_CATEGORIES`,
// `_FORM_SIGNAL_CATEGORIES` and `_JS_SIGNAL_CATEGORIES` in `module`. Call
// once, at load.
void define_category_maps(nb::module_& module);

// A new list of labels for a BrowserContentResult.
nb::list extract_categories(nb::handle result);

}  // namespace vq::dom
