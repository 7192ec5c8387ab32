// The URL pass: the addresses a page's links, form actions, frames, scripts,
// link elements, images, image-map areas and base address carry, each
// distinct address text judged once by the URL rules (url_check.h).
//
// Addresses are read for these (tag, attribute) pairs, in this order, and in
// document order within a pair; an address is the attribute value stripped:
//
//   a href, form action, iframe src, script src, link href, img src,
//   area href, base href
//
// An empty address is skipped, and an address text seen before on the page
// is not judged again, so the signals are grouped by pair. Each signal is a
// URLSignal(url, signal_type, confidence, detail), `url` cut to 200
// characters. The pass writes no log records and catches nothing: errors of
// the tree reach the caller.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

#include "_engine/analyzers/dom_payload_inspector/page_elements.h"

namespace vq::dom {

namespace nb = nanobind;

// Readies the URL rules and binds the record `URLSignal` in `module`. Call
// once, at load.
void define_url_pass(nb::module_& module);

// `_check_url(url)`: a URLSignal, or None when no rule answers (a URL that
// is not a str is not judged).
nb::object check_url(nb::handle url);

// How a pass judges one address: check_url, or the instance's own
// `_check_url` where a caller replaced it.
using UrlJudge = std::function<nb::object(nb::handle url)>;

// `_analyze_urls(soup)` over the walk of the soup: a new list of URLSignal.
nb::list analyze_urls(const PageElements& page, const UrlJudge& judge);

// The score of the URL and form passes: the largest `confidence` of the
// list, at most 0.95; 0.0 for an empty list.
double largest_confidence(nb::handle signals);

}  // namespace vq::dom
