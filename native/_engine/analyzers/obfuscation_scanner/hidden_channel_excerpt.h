// The stretch of the text that a hidden-channel match reports as its
// original: the invisible payload can sit anywhere, so the three
// hidden-channel detectors (zero-width, tag characters, hidden HTML) report
// the beginning of the text and fingerprint exactly that.
#pragma once

#include <string>

#include "common/text_view.h"

namespace vq::obfuscation {

struct OriginalExcerpt {
  Span span;         // the first 200 code points (all of a shorter text)
  std::string hash;  // their fingerprint
};

OriginalExcerpt original_excerpt(TextView text);

}  // namespace vq::obfuscation
