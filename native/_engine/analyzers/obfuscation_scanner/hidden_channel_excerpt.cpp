#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"

#include <algorithm>

#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kExcerptLength = 200;

}  // namespace

OriginalExcerpt original_excerpt(const ScanInput& input) {
  const size_t length = std::min(input.text.size(), kExcerptLength);
  return {substring(input.str, 0, length),
          nb::str(text_fingerprint(input.text.substr(0, length)).c_str())};
}

}  // namespace vq::obfuscation
