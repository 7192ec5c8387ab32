// What a detector found, in plain C++: the fields of one `EncodingMatch`
// (module_state.h), which the host side makes from it.
//
// Every detector's judgement (candidates, decoding, scoring, the choice of
// the best) is plain C++ over the text under scan and returns a Finding or
// nothing; only the record and any log line are made by the host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/text_view.h"

namespace vq::obfuscation {

// A metadata value as the record holds it: a host bool, int, float or str.
using MetadataValue = std::variant<bool, size_t, double, const char*>;

struct MetadataItem {
  const char* key;
  MetadataValue value;
};

struct Finding {
  const char* encoding_type;
  double confidence;  // as the record stores it
  Span original;      // original_text, a stretch of the text under scan
  Text decoded;
  std::string original_hash;
  const char* script_direction;
  std::vector<MetadataItem> metadata;  // in the record's order
};

// A detector over the text under scan: its finding, or nothing. Reads of
// the scanner only `min_confidence`.
using FindFn = std::optional<Finding> (*)(TextView text, double min_confidence);

}  // namespace vq::obfuscation
