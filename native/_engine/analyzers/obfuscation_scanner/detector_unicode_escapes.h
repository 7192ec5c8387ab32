// The escape detector: backslash escapes and numeric character references.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

std::optional<Finding> find_unicode_escapes(TextView text, double min_confidence);

// The second and third decoders (numeric character references, then
// "\u"/"\U" substitution): the first result that differs from `original`,
// or nullopt. The first decoder, the host's backslash-escape codec, is the
// helper method's (decoder_methods.h); a candidate of the detector's own
// patterns needs no host for it.
std::optional<Text> decode_references_or_escapes(TextView original);

}  // namespace vq::obfuscation
