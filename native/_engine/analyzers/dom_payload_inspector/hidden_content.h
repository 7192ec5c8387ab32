// The hidden-content pass: text that a page carries but its reader never sees.
//
// Eight methods run in a fixed order over one parse tree, each as one search
// of the document, and every find becomes a HiddenInjection record
// (text, method, element, confidence), grouped by method and in document order
// within a method. Nothing is deduplicated: an element found by two methods,
// or a hidden element nested in another, gives a record each time.
//
//   css_inline        inline style matched by the hiding table  0.85
//   html_comment      comment text, stripped                     0.55
//   noscript          noscript element text                      0.65
//   template          template element text                      0.65
//   meta_content      meta content over 30 characters            0.50
//   data_attr         data-* value over 60 characters            0.45
//   aria_hidden       aria-hidden exactly "true"                 0.60
//   html_hidden_attr  any `hidden` attribute                     0.70
//
// Element text is get_text(" ", strip=True) of the element; every stored text
// is cut to 500 characters. Errors of the parse tree are not caught.
//
// The hiding table anchors every property at a declaration boundary (start of
// the style value or after ";"), so `background-color:#fff`, `line-height:0`
// and `max-width:0` stay visible; a white colour must end where its hex digits
// end. A host pattern for the clip rectangle either tries every split of the
// rectangle's body, at the cube of its length, or bounds how far it looks for
// the ")"; so the pass decides that row with a one-pass scanner
// (clip_rectangle.h) and the other fourteen with one host pattern, and a style
// value costs its length.
//
// `_CSS_HIDE_RE` stays the whole table as one host pattern for callers that
// want one. Its clip row keeps linear for the host's matcher by looking at
// most 64 characters ahead for the rectangle's ")", so on a rectangle padded
// beyond that it answers no where the pass answers yes.
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/dom_payload_inspector/page_elements.h"

namespace vq::dom {

namespace nb = nanobind;

// Characters kept of every hidden text.
inline constexpr size_t kHiddenTextLimit = 500;

// Compiles the hiding table and binds `_CSS_HIDE_PATTERNS`, `_CSS_HIDE_RE`
// and the record `HiddenInjection` in `module`. Call once, at load.
void define_hidden_content(nb::module_& module);

// Runs the eight methods over `soup`, whose walk `page` kept the comments
// (PageElements(soup, Comment)). Returns a new list of HiddenInjection.
nb::list analyze_hidden_content(nb::handle soup, const PageElements& page);

// The pass's score: 0.0 for no records, at most 0.95. Reads only `method` and
// `confidence` of each record.
double score_hidden(nb::handle injections);

}  // namespace vq::dom
