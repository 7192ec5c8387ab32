// Hexadecimal detector.
//
// Byte sequences are written in hex in three notations, searched in this
// order: backslash escapes ("\x41\x42..."), space-separated pairs
// ("41 42 ...") and C literals ("0x41, 0x42, ..."). The most readable
// decoding of all of them is reported (decoded_candidates.h).
//
// Cost: linear in the text (candidate_patterns.h).

#include "_engine/analyzers/obfuscation_scanner/detector_hex.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kMinDecodedLength = 4;
constexpr double kConfidenceBase = 0.52;
constexpr double kConfidencePerRatio = 0.35;
constexpr double kConfidenceCap = 0.87;

bool is_hex_pair(TextView text, size_t at) {
  return at + 2 <= text.size() && is_ascii_hex_digit(text[at]) && is_ascii_hex_digit(text[at + 1]);
}

char pair_byte(TextView text, size_t at) {
  return static_cast<char>(hex_digit_value(text[at]) * 16 + hex_digit_value(text[at + 1]));
}

// What bytes.fromhex makes of `digits`: whole runs of pairs are read here,
// anything else by `odd`.
std::optional<std::string> bytes_from_hex(TextView digits, const OddHexReaders* odd) {
  std::string bytes;
  size_t at = 0;
  for (; is_hex_pair(digits, at); at += 2) bytes.push_back(pair_byte(digits, at));
  if (at == digits.size()) return bytes;
  if (odd == nullptr) return std::nullopt;
  return odd->from_hex(digits);
}

// int(piece, 16) as one byte: a pair is read here, anything else by `odd`.
std::optional<char> byte_from_piece(TextView piece, const OddHexReaders* odd) {
  if (piece.size() == 2 && is_hex_pair(piece, 0)) return pair_byte(piece, 0);
  if (odd == nullptr) return std::nullopt;
  return odd->piece_byte(piece);
}

// "\x41\x42": drop every backslash-x, read what is left pairwise.
std::optional<std::string> python_hex_bytes(TextView candidate, const OddHexReaders* odd) {
  Text digits;
  for (size_t at = 0; at < candidate.size(); ++at) {
    if (candidate[at] == U'\\' && at + 1 < candidate.size() && candidate[at + 1] == U'x') {
      ++at;
      continue;
    }
    digits.push_back(candidate[at]);
  }
  return bytes_from_hex(digits, odd);
}

// "41 42 43": every white-space separated piece is one byte.
std::optional<std::string> space_hex_bytes(TextView candidate, const OddHexReaders* odd) {
  std::string bytes;
  for (TextView piece : split_on_blanks(candidate)) {
    const std::optional<char> byte = byte_from_piece(piece, odd);
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  return bytes;
}

// "0x41, 0x42": the two digits after every "0x", left to right.
std::optional<std::string> c_hex_bytes(TextView candidate, const OddHexReaders*) {
  std::string bytes;
  size_t at = 0;
  while (at + 4 <= candidate.size()) {
    if (candidate[at] == U'0' && candidate[at + 1] == U'x' && is_hex_pair(candidate, at + 2)) {
      bytes.push_back(pair_byte(candidate, at + 2));
      at += 4;
    } else {
      ++at;
    }
  }
  return bytes;
}

using HexBytes = std::optional<std::string> (*)(TextView candidate, const OddHexReaders* odd);

// A notation's reading of the detector's own candidates.
template <HexBytes ToBytes>
std::optional<std::string> pairs_only(TextView candidate) {
  return ToBytes(candidate, nullptr);
}

struct HexStyle {
  std::string_view name;
  std::vector<Span> (*find)(TextView text);
  HexBytes to_bytes;
  std::optional<std::string> (*candidate_bytes)(TextView candidate);
};

constexpr HexStyle kHexStyles[] = {
    {"python_hex", find_python_hex, python_hex_bytes, pairs_only<python_hex_bytes>},
    {"space_hex", find_space_hex, space_hex_bytes, pairs_only<space_hex_bytes>},
    {"c_hex", find_c_hex, c_hex_bytes, pairs_only<c_hex_bytes>},
};

}  // namespace

std::optional<Text> try_hex_decode(TextView candidate, std::string_view style, const OddHexReaders* odd) {
  for (const HexStyle& known : kHexStyles) {
    if (known.name != style) continue;
    const std::optional<std::string> bytes = known.to_bytes(candidate, odd);
    if (!bytes) return std::nullopt;
    return decode_utf8_replace(*bytes);
  }
  return std::nullopt;
}

std::optional<Finding> find_hex(TextView text, double min_confidence) {
  std::optional<DecodedCandidate> best;
  for (const HexStyle& style : kHexStyles) {
    const DecodingRule rule{style.find,      style.candidate_bytes, kMinDecodedLength,
                            kConfidenceBase, kConfidencePerRatio,   kConfidenceCap,
                            style.name.data()};
    offer_candidates(text, rule, best);
  }
  std::vector<MetadataItem> metadata;
  if (best) metadata.push_back({"hex_style", best->style});
  return best_finding(text, std::move(best), "hex_encoding", min_confidence, std::move(metadata));
}

}  // namespace vq::obfuscation
