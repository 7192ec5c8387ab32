// The inline-script pass: dangerous constructs in the script a page carries
// inline.
//
// Sources, in this order: the text of every `script` element without a
// non-empty `src` (kept whole, when not blank); the stripped value of every
// non-blank event-handler attribute (onclick, onload, onerror, onmouseover,
// onfocus, onblur, onchange, onsubmit, onkeydown, onkeyup), element by
// element in document order and in that order within an element; the whole
// `href` of every `a` element whose href begins with "javascript:" in any
// case.
//
// Each source is searched with the 17 case-insensitive host patterns of
// `_JS_DANGER_RE` in table order; a signal type is recorded once per page,
// for the first source where its pattern matches, as JSSignal(signal_type,
// severity, excerpt): the match with 20 characters either side, stripped,
// cut to 120 characters.
//
// The host's `re` decides every match. A row is only searched in a source
// that holds its pattern's fixed word (as the host's case-insensitive
// matching compares letters, common/case_fold.h), from that word's first place on
// (script_scan.h, which holds the table); pages whose handlers and scripts
// hold none of the words cost no host search at all. Every row stays linear under the host's matcher on hostile
// near-misses (long unclosed quotes, blank runs after a keyword, escape runs
// one short).
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/dom_payload_inspector/page_elements.h"

namespace vq::dom {

namespace nb = nanobind;

// Compiles the pattern table and binds `_JS_PATTERNS`, `_JS_DANGER_RE` and
// the record `JSSignal` in `module`. Call once, at load.
void define_script_pass(nb::module_& module);

// `_analyze_javascript(soup)` over the walk of the soup: a new list of
// JSSignal.
nb::list analyze_javascript(const PageElements& page);

// `_score_js(signals)`: the strongest severity's weight × 0.75 plus 0.04 a
// record (at most 0.2), at most 0.95; 0.0 for an empty list. Reads only
// `severity`.
double score_js(nb::handle signals);

}  // namespace vq::dom
