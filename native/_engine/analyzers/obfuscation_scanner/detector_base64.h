// The Base64 detector: standard and URL-safe runs that decode to readable text.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

std::optional<Finding> find_base64(TextView text, double min_confidence);

// The text that `candidate` decodes to, as standard and then as URL-safe
// Base64 with its missing padding added, its bytes read as UTF-8 with
// replacement; nullopt when neither decodes.
std::optional<Text> try_base64_decode(TextView candidate);

}  // namespace vq::obfuscation
