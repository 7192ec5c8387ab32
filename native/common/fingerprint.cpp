#include "common/fingerprint.h"

#include <nanobind/stl/string.h>

#include "common/host_cache.h"
#include "common/imports.h"

namespace vq {

namespace {

HostCache sha256_cache;

nb::handle sha256_constructor() {
  return sha256_cache.get([] { return host_attr("hashlib", "sha256"); });
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  nb::bytes data(bytes.data(), bytes.size());
  return nb::cast<std::string>(sha256_constructor()(data).attr("hexdigest")());
}

std::string text_fingerprint(TextView text) { return sha256_hex(encode_utf8_replace(text)); }

std::string text_fingerprint(nb::handle str) { return text_fingerprint(to_text(str)); }

}  // namespace vq
