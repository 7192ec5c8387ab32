// The URL-encoding detector: runs of percent escapes.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

std::optional<Finding> find_url_encoding(TextView text, double min_confidence);

}  // namespace vq::obfuscation
