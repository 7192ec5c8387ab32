// The binary detector: white-space separated 8-bit groups.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

std::optional<Finding> find_binary(TextView text, double min_confidence);

// The text that white-space separated 8-bit groups spell; groups of another
// length are dropped, and nullopt when a kept group is not binary.
std::optional<Text> try_binary_decode(TextView candidate);

}  // namespace vq::obfuscation
