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

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/decoded_candidates.h"
#include "common/host_cache.h"
#include "common/ordinary_errors.h"
#include "common/imports.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kMinDecodedLength = 4;
constexpr double kConfidenceBase = 0.52;
constexpr double kConfidencePerRatio = 0.35;
constexpr double kConfidenceCap = 0.87;

HostCache bytes_fromhex_cache;
HostCache host_int_cache;

nb::handle bytes_fromhex() {
  return bytes_fromhex_cache.get(
      [] { return builtin("bytes").attr("fromhex"); });
}

nb::handle host_int() {
  return host_int_cache.get([] { return builtin("int"); });
}

bool is_hex_pair(TextView text, size_t at) {
  return at + 2 <= text.size() && hex_digit_value(text[at]) >= 0 && hex_digit_value(text[at + 1]) >= 0;
}

char pair_byte(TextView text, size_t at) {
  return static_cast<char>(hex_digit_value(text[at]) * 16 + hex_digit_value(text[at + 1]));
}

// What the host's bytes.fromhex makes of `digits`; nullopt where it raises.
// Whole runs of pairs are read here; anything else (white space between
// pairs, a stray character) is left to the host so its rules hold exactly.
std::optional<std::string> bytes_from_hex(TextView digits) {
  std::string bytes;
  size_t at = 0;
  for (; is_hex_pair(digits, at); at += 2) bytes.push_back(pair_byte(digits, at));
  if (at == digits.size()) return bytes;
  return on_exception(
      [&]() -> std::optional<std::string> {
        nb::bytes raw = nb::borrow<nb::bytes>(bytes_fromhex()(from_text(digits)));
        return std::string(raw.c_str(), raw.size());
      },
      [](nb::python_error&) { return std::nullopt; });
}

// int(piece, 16) of the host, as one byte; nullopt where the host raises or
// the value is no byte.
std::optional<char> byte_from_piece(TextView piece) {
  if (piece.size() == 2 && is_hex_pair(piece, 0)) return pair_byte(piece, 0);
  return on_exception(
      [&]() -> std::optional<char> {
        nb::int_ value = nb::borrow<nb::int_>(host_int()(from_text(piece), 16));
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 || number < 0 || number > 255) return std::nullopt;
        return static_cast<char>(number);
      },
      [](nb::python_error&) { return std::nullopt; });
}

// "\x41\x42": drop every backslash-x, read what is left pairwise.
std::optional<std::string> python_hex_bytes(TextView candidate) {
  Text digits;
  for (size_t at = 0; at < candidate.size(); ++at) {
    if (candidate[at] == U'\\' && at + 1 < candidate.size() && candidate[at + 1] == U'x') {
      ++at;
      continue;
    }
    digits.push_back(candidate[at]);
  }
  return bytes_from_hex(digits);
}

// "41 42 43": every white-space separated piece is one byte.
std::optional<std::string> space_hex_bytes(TextView candidate) {
  std::string bytes;
  for (TextView piece : split_on_blanks(candidate)) {
    const std::optional<char> byte = byte_from_piece(piece);
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  return bytes;
}

// "0x41, 0x42": the two digits after every "0x", left to right.
std::optional<std::string> c_hex_bytes(TextView candidate) {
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

struct HexStyle {
  std::string_view name;
  std::vector<Span> (*find)(TextView text);
  std::optional<std::string> (*to_bytes)(TextView candidate);
};

constexpr HexStyle kHexStyles[] = {
    {"python_hex", find_python_hex, python_hex_bytes},
    {"space_hex", find_space_hex, space_hex_bytes},
    {"c_hex", find_c_hex, c_hex_bytes},
};

}  // namespace

std::optional<Text> try_hex_decode(TextView candidate, std::string_view style) {
  for (const HexStyle& known : kHexStyles) {
    if (known.name != style) continue;
    const std::optional<std::string> bytes = known.to_bytes(candidate);
    if (!bytes) return std::nullopt;
    return decode_utf8_replace(*bytes);
  }
  return std::nullopt;
}

nb::object detect_hex(const ObfuscationScanner& scanner, const ScanInput& input) {
  std::optional<DecodedCandidate> best;
  for (const HexStyle& style : kHexStyles) {
    const DecodingRule rule{style.find,      style.to_bytes,      kMinDecodedLength,
                            kConfidenceBase, kConfidencePerRatio, kConfidenceCap,
                            style.name.data()};
    offer_candidates(input, rule, best);
  }
  nb::dict metadata;
  if (best) metadata["hex_style"] = best->style;
  return report_best(input, best, "hex_encoding", scanner.min_confidence, metadata);
}

}  // namespace vq::obfuscation
