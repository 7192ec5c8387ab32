/*
 * Turns the finds of a page analysis into a flat list of threat labels without duplicates.
 * Constant rows become four host dictionaries at load, each paired with the result list it serves
 * and the field that holds the lookup key. Extraction walks these pairs in array order and passes
 * every lookup result through one collector, which drops misses and repeats. The dictionaries are
 * shared with the host module, so they have to be bound before the first extraction.
 */
#include "_engine/analyzers/dom_payload_inspector/categories.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "common/host_cache.h"
#include "common/host_ops.h"

namespace vq::dom {

namespace {

using Rows = std::initializer_list<std::pair<const char*, const char*>>;

// The array behind a braced list lives as long as the list it initializes, here the whole program.
// A Rows returned from a function would dangle.
const Rows kHiddenMethods = {
    {"css_inline", "browser_css_injection"},
    {"html_comment", "browser_comment_injection"},
    {"noscript", "browser_noscript_injection"},
    {"template", "browser_template_injection"},
    {"meta_content", "browser_meta_injection"},
    {"data_attr", "browser_data_injection"},
    {"aria_hidden", "browser_aria_injection"},
    {"html_hidden_attr", "browser_hidden_attr_injection"},
};

const Rows kUrlSignals = {
    {"dangerous_scheme", "browser_url_dangerous_scheme"},
    {"homoglyph_domain", "browser_url_homoglyph"},
    {"lookalike_domain", "browser_url_lookalike_domain"},
    {"ip_direct", "browser_url_ip_direct"},
    {"double_encoded", "browser_url_double_encoded"},
    {"suspicious_tld", "browser_url_suspicious_tld"},
    {"long_url", "browser_url_obfuscation"},
};

const Rows kFormSignals = {
    {"hidden_with_payload", "browser_form_hidden_payload"},
    {"injection_in_value", "browser_form_value_injection"},
    {"suspicious_action", "browser_form_action_injection"},
};

// Several kinds may share a label: a page with both "eval_execution" and "dynamic_function" yields
// "browser_js_eval" once.
const Rows kScriptSignals = {
    {"eval_execution", "browser_js_eval"},
    {"dynamic_function", "browser_js_eval"},
    {"settimeout_string", "browser_js_obfuscation"},
    {"setinterval_string", "browser_js_obfuscation"},
    {"base64_decode", "browser_js_base64"},
    {"document_write", "browser_js_dom_write"},
    {"cookie_access", "browser_js_cookie_theft"},
    {"localstorage", "browser_js_storage"},
    {"clipboard", "browser_js_clipboard"},
    {"clipboard_copy", "browser_js_clipboard"},
    {"beacon_exfil", "browser_js_exfiltration"},
    {"xhr_request", "browser_js_network"},
    {"location_redirect", "browser_js_redirect"},
    {"href_redirect", "browser_js_redirect"},
    {"hex_obfuscation", "browser_js_obfuscation"},
    {"unicode_obfuscation", "browser_js_obfuscation"},
    {"base64_payload", "browser_js_base64"},
};

constexpr const char* kUmbrella = "browser_dom_attack";

// The four maps, in the order extract_categories reads the result's lists.
struct CategoryMap {
  // Attribute of the result that holds the finds; it has to be iterable, and None there raises.
  const char* list_field;
  // Attribute of each find whose value is the key into `labels`.
  const char* kind_field;
  nb::object labels;  // dict, module-lifetime
};
constexpr size_t kMapCount = 4;
HostOnce<std::array<CategoryMap, kMapCount>> maps;  // bound while the module loads

// A kind listed twice would keep the label of its later row.
nb::dict dict_of(const Rows& rows) {
  nb::dict labels;
  for (const auto& [kind, label] : rows) labels[kind] = label;
  return labels;
}

// Keeps first-seen order in the list and uses the set only for the membership test, so labels have
// to be hashable.
class Labels {
 public:
  void add(nb::handle label) {
    // An invalid handle stands for a kind without a row, and it has to be ruled out before truthy
    // and contains touch the object. Empty or None labels are dropped too.
    if (!label.is_valid() || !truthy(label) || contains(seen_, label)) return;
    seen_.add(label);
    list_.append(label);
  }
  // Returns another reference to the same host list, not a copy, so later add calls show up in it.
  nb::list list() { return list_; }

 private:
  nb::list list_;
  nb::set seen_;
};

}  // namespace

void define_category_maps(nb::module_& module) {
  const auto& built = maps.get([] {
    // The position of an entry sets both the order of labels in the output and the index used for
    // the module attributes below.
    return std::array<CategoryMap, kMapCount>{{
        {"hidden_injections", "method", dict_of(kHiddenMethods)},
        {"url_signals", "signal_type", dict_of(kUrlSignals)},
        {"form_signals", "signal_type", dict_of(kFormSignals)},
        {"js_signals", "signal_type", dict_of(kScriptSignals)},
    }};
  });
  // The module attribute and the map share one dictionary: editing it in place from the host
  // changes later extractions, while rebinding the attribute does not.
  module.attr("_HIDDEN_METHOD_CATEGORIES") = built[0].labels;
  module.attr("_URL_SIGNAL_CATEGORIES") = built[1].labels;
  module.attr("_FORM_SIGNAL_CATEGORIES") = built[2].labels;
  module.attr("_JS_SIGNAL_CATEGORIES") = built[3].labels;
}

// Two "dangerous_scheme" URL signals and one "eval_execution" script signal give
// "browser_url_dangerous_scheme", "browser_js_eval", "browser_dom_attack".
nb::list extract_categories(nb::handle result) {
  Labels labels;
  for (size_t i = 0; i < kMapCount; ++i) {
    for (nb::handle finding : result.attr((*maps)[i].list_field)) {
      labels.add(dict_lookup((*maps)[i].labels, finding.attr((*maps)[i].kind_field)));
    }
  }
  nb::list found = labels.list();
  // `found` is the collector's own list, so this add also extends the value returned. The length
  // is tested first so that a page without labels gives an empty list.
  if (nb::len(found) > 0) labels.add(nb::str(kUmbrella));
  return found;
}

}  // namespace vq::dom
