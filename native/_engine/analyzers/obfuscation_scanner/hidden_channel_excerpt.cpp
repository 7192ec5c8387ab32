/*
 * Cuts a text to at most its first 200 code points and fingerprints that same stretch, so span and
 * hash agree.
 */
#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"

#include <algorithm>

#include "common/sha256.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kExcerptLength = 200;

}  // namespace

OriginalExcerpt original_excerpt(TextView text) {
  const size_t length = std::min(text.size(), kExcerptLength);
  return {Span{0, length}, text_fingerprint(text.substr(0, length))};
}

}  // namespace vq::obfuscation
