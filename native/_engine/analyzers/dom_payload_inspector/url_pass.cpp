/*
 * Collects the addresses of a parsed page, has each distinct one judged, and scores the resulting
 * signals. analyze_urls reaches the rules only through the `judge` it is given; check_url is the
 * judge that turns a rule's finding into a URLSignal record. The record type is kept in
 * `url_record`, which define_url_pass fills, so that must run before check_url. largest_confidence
 * then reduces a list of signals to one number.
 */
#include "_engine/analyzers/dom_payload_inspector/url_pass.h"

#include <algorithm>

#include "_engine/analyzers/dom_payload_inspector/page_elements.h"
#include "_engine/analyzers/dom_payload_inspector/url_check_host.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/records.h"
#include "common/text.h"

namespace vq::dom {

namespace {

struct AddressAttribute {
  const char* tag;
  const char* attribute;
};
// The order of the rows is the order of the signals, since analyze_urls walks the whole page once
// per row.
constexpr AddressAttribute kAddressAttributes[] = {
    {"a", "href"},   {"form", "action"}, {"iframe", "src"}, {"script", "src"},
    {"link", "href"}, {"img", "src"},     {"area", "href"},  {"base", "href"},
};

constexpr size_t kUrlKept = 200;

HostCache url_record;  // URLSignal

}  // namespace

void define_url_pass(nb::module_& module) {
  define_url_rules(module);
  url_record.get([&] {
    return define_record(
        module, "URLSignal",
        {Field::required("url", "str"), Field::required("signal_type", "str"),
         Field::required("confidence", "float"), Field::required("detail", "str")},
        "A suspicious URL found in the page.");
  });
}

nb::object check_url(nb::handle url) {
  std::optional<UrlFinding> found = judge_url(url);
  if (!found) return nb::none();
  return (*url_record)(nb::arg("url") = substring(url, 0, kUrlKept),
                       nb::arg("signal_type") = found->signal_type,
                       nb::arg("confidence") = found->confidence,
                       nb::arg("detail") = from_text(found->detail));
}

nb::list analyze_urls(const PageElements& page, const UrlJudge& judge) {
  nb::list signals;
  nb::set seen;
  for (const AddressAttribute& pair : kAddressAttributes) {
    for (const PageElement& element : page.all()) {
      if (!element.is(pair.tag)) continue;
      nb::object value = element.attribute(pair.attribute);
      if (!value.is_valid()) continue;
      nb::object url = stripped_value(value);
      // `seen` is shared by all pairs, so an address found as an "a href" is not judged again as
      // an "img src". It is marked before judging, so an address that gave no signal is not
      // retried either.
      if (!truthy(url) || contains(seen, url)) continue;
      seen.add(url);
      nb::object signal = judge(url);
      if (truthy(signal)) signals.append(signal);
    }
  }
  return signals;
}

double largest_confidence(nb::handle signals) {
  if (!truthy(signals)) return 0.0;  // an empty list, or None
  double largest = 0.0;
  bool any = false;
  for (nb::handle signal : signals) {
    const double confidence = as_double(signal.attr("confidence"));
    // The first value is taken as it is, so a list of negative values gives its largest and not
    // 0.0.
    largest = any ? std::max(largest, confidence) : confidence;
    any = true;
  }
  // The cap applies after the search: 0.4 and 0.97 give 0.95. A truthy object that yields no items
  // still gives 0.0.
  return any ? std::min(largest, 0.95) : 0.0;
}

}  // namespace vq::dom
