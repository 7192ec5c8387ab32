// What the encoding scanner module builds once, when the host loads it, and
// every other file of the scanner shares: the module logger, the two result
// records, and the signal registry with the verdict constants.
//
// Everything here is created by `install_module_state` during the module's
// load and only read afterwards, so any thread may use it without a lock.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <string_view>

#include "_engine/analyzers/obfuscation_scanner/finding.h"
#include "common/logging.h"

namespace vq::obfuscation {

namespace nb = nanobind;

// One row of the signal registry: an encoding type and how much a finding of
// that type is trusted when the verdict decides whether to block.
struct Signal {
  std::string_view encoding_type;
  double weight;
};

// The registry in its fixed order; "zero_width_trigger" has no row.
std::span<const Signal> signal_registry();

// The weight of `encoding_type`, or 0.75 for a type that has no row.
double signal_weight(std::string_view encoding_type);

inline constexpr double kAutoBlockWeight = 0.90;
inline constexpr double kBlockConfidence = 0.85;
inline constexpr double kChallengeConfidence = 0.65;

// Creates the module logger, binds `logger` and the registry tables on
// `module`. Call once at load, before `install_records`.
void install_module_state(nb::module_& module);

// Defines the dataclasses `EncodingMatch` and `EncodingDetectionResult` on
// `module`. Call once at load.
void install_records(nb::module_& module);

// The module logger. Every record's message begins with "[ObfuscationScanner] ",
// which the logger adds: calls write only the rest.
const Logger& scanner_logger();

nb::handle encoding_match_type();
nb::handle detection_result_type();

// A new `EncodingMatch` built by field name.
nb::object make_match(const char* encoding_type, double confidence, nb::handle original_text,
                      nb::handle decoded_text, nb::handle original_hash,
                      const char* script_direction, nb::dict metadata);
// The `EncodingMatch` of a detector's finding; `original_text` is the
// stretch of the text under scan that the finding names.
nb::object make_match(const Finding& finding, nb::handle original_text);

}  // namespace vq::obfuscation
