// The form pass: forms that post to a dangerous address and fields whose
// preset value carries prompt-injection wording.
//
// For every form, in document order:
// - a non-empty action (stripped) is judged by the URL rules; a signal of
//   confidence 0.65 or more (dangerous scheme, bare IP, every lookalike
//   host, double encoding) gives "suspicious_action" with that confidence;
// - every input, textarea and select below the form and below no other form
//   nested in it, in document order, with a non-empty `value`: a field of
//   type "hidden" (any case) whose value has more than 5 characters gives
//   "hidden_with_payload" (0.85) when the injection pattern finds a match,
//   and is then done; any other field whose value has more than 20
//   characters gives "injection_in_value" (0.75) on a match.
//
// `_INJECTION_QUICK_RE` matches its words as whole words, so "contact as
// soon as possible" is not "act as"; a noun may stand in the plural.
//
// Each find is a FormSignal(form_action, field_name, field_value,
// signal_type, confidence): the action cut to 200 characters for an action
// record, to 100 (None without an action) for a field record; the field's
// name, else its id, cut to 100; the value cut to 200. The pass catches
// nothing and writes no log records.
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/dom_payload_inspector/url_pass.h"

namespace vq::dom {

namespace nb = nanobind;

// Compiles `_INJECTION_QUICK_RE` and binds it and the record `FormSignal` in
// `module`. Call once, at load.
void define_form_pass(nb::module_& module);

// `_analyze_forms(soup)` over the walk of the soup: a new list of
// FormSignal; form actions are judged with `judge`.
nb::list analyze_forms(const PageElements& page, const UrlJudge& judge);

}  // namespace vq::dom
