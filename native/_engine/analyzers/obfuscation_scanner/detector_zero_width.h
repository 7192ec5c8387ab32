// The zero-width detector: invisible characters near links and tool words.
#pragma once

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

// A finding and what its warning line reports.
struct ZeroWidthTrigger {
  Finding finding;  // its decoded text is the clean excerpt
  size_t invisible_count;
  double density_per_1k;
  bool near_link;
  bool near_tool;
  double confidence;  // before rounding
};

std::optional<ZeroWidthTrigger> find_zero_width_trigger(TextView text, double min_confidence);

}  // namespace vq::obfuscation
