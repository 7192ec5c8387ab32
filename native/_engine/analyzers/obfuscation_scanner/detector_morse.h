// The Morse detector: dot-and-dash runs decoded with the international table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

std::optional<Finding> find_morse(TextView text, double min_confidence);

inline constexpr int kMinMorseTokens = 10;
struct MorseCode {
  std::string_view code;  // "." and "-"
  std::string_view text;  // what it stands for
};
// Every code that decodes, in table order.
std::span<const MorseCode> morse_table();
// The score of one candidate and what it decodes to; (0.0, "") when it has
// fewer than kMinMorseTokens tokens, fewer than half of them are known codes,
// or nothing decodes.
struct MorseScore {
  double score = 0.0;
  std::string decoded;
};
MorseScore score_and_decode_morse(TextView text);

}  // namespace vq::obfuscation
