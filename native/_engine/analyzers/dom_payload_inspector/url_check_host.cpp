/*
 * Applies the URL rules to Python strings. define_url_rules runs at load: it publishes the rule
 * tables as module attributes and fills `host` with urlparse and a compiled pattern. judge_url
 * then lets urlparse split an address and hands the pieces to the overload that works on text,
 * with a HostAnswers through which the rules put questions back to Python. Both judge_url and
 * HostAnswers read `host`, so define_url_rules has to come first.
 */
#include "_engine/analyzers/dom_payload_inspector/url_check_host.h"

#include <string>

#include "common/frozen_set.h"
#include "common/host_cache.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"
#include "common/regex.h"
#include "common/text.h"

namespace vq::dom {

namespace {

struct HostParts {
  nb::object urlparse;
  Regex dotted_address;
};
HostOnce<HostParts> host;  // bound while the module loads

class HostAnswers final : public UrlHostAnswers {
 public:
  bool is_dotted_address(TextView hostname) override {
    return !host->dotted_address.match(from_text(hostname)).is_none();
  }

  std::optional<Text> idna_decoded(TextView label) override {
    const std::string ascii(label.begin(), label.end());
    nb::bytes encoded(ascii.data(), ascii.size());
    PyObject* decoded = PyCodec_Decode(encoded.ptr(), "idna", "strict");
    if (decoded == nullptr) {
      // Only a UnicodeError means "not decodable"; other errors go to the caller. The pending
      // error must be cleared before returning normally, or it would surface in a later Python
      // call.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw nb::python_error();
      PyErr_Clear();
      return std::nullopt;
    }
    return to_text(nb::steal(decoded));
  }
};

}  // namespace

void define_url_rules(nb::module_& module) {
  module.attr("_DANGEROUS_SCHEMES") = frozen_set_of(kDangerousSchemes);
  module.attr("_SUSPICIOUS_TLDS") = frozen_set_of(kSuspiciousTlds);
  module.attr("_LOOKALIKE_TARGET_BRANDS") = frozen_set_of(kBrands);
  nb::dict homoglyphs;
  for (const Homoglyph& row : kHomoglyphs) {
    homoglyphs[from_text(TextView(&row.lookalike, 1))] = from_text(TextView(&row.letter, 1));
  }
  module.attr("_HOMOGLYPH_MAP") = homoglyphs;

  host.get([] {
    return HostParts{host_attr("urllib.parse", "urlparse"),
                     Regex(R"(^\d{1,3}(?:\.\d{1,3}){3}$)")};
  });
}

std::optional<UrlFinding> judge_url(nb::handle url) {
  if (!PyUnicode_Check(url.ptr())) return std::nullopt;
  // A Python error raised by urlparse becomes an empty object here, which the next check turns
  // into "no finding".
  nb::object parsed = on_exception([&] { return host->urlparse(url); },
                                   [](nb::python_error&) { return nb::object(); });
  if (!parsed.is_valid()) return std::nullopt;
  HostAnswers answers;
  // The result of urlparse is a tuple: index 0 is the scheme, index 1 the network location.
  nb::object scheme = parsed[0];
  nb::object netloc = parsed[1];
  return judge_url(stored_text(url), stored_text(scheme), stored_text(netloc), answers);
}

}  // namespace vq::dom
