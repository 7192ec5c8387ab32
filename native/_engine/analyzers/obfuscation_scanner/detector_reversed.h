// The reversed-text detector: sentences that read as threat words backwards.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

std::optional<Finding> find_reversed(TextView text, double min_confidence);

}  // namespace vq::obfuscation
