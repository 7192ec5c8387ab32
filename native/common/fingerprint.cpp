#include "common/fingerprint.h"

#include <nanobind/stl/string.h>

namespace vq {

namespace {

nb::handle sha256_constructor() {
  // Leaked on purpose: a module-lifetime host object.
  static nb::object* constructor = new nb::object(nb::module_::import_("hashlib").attr("sha256"));
  return *constructor;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  nb::bytes data(bytes.data(), bytes.size());
  return nb::cast<std::string>(sha256_constructor()(data).attr("hexdigest")());
}

std::string text_fingerprint(TextView text) { return sha256_hex(encode_utf8_replace(text)); }

std::string text_fingerprint(nb::handle str) { return text_fingerprint(to_text(str)); }

}  // namespace vq
