// The tag-character detector: Unicode tag characters and variation selectors that carry text.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

// A finding, and for tag text that decodes what its warning line reports.
struct TagSmuggling {
  Finding finding;
  bool decoded_text;     // the tags spell at least two characters
  size_t tag_chars;      // tag characters counted
  Text decoded;          // all they spell (the finding keeps the first 500)
};

std::optional<TagSmuggling> find_tag_char_smuggling(TextView text);

}  // namespace vq::obfuscation
