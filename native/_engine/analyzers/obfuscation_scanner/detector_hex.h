// The hexadecimal detector: "\x41", "41 42" and "0x41" runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "_engine/analyzers/obfuscation_scanner/finding.h"

namespace vq::obfuscation {

std::optional<Finding> find_hex(TextView text, double min_confidence);

// How the notations read text that is not plain hex pairs: the host's
// bytes.fromhex (white space between pairs, say) and int(piece, 16) as one
// byte (a sign, a "0x", underscores), each nullopt where the host raises.
// The detector's candidates hold pairs only, as their patterns admit
// nothing else, so the detector reads without them; the helper method, which
// takes any text, hands in the host's readings.
struct OddHexReaders {
  std::optional<std::string> (*from_hex)(TextView digits);
  std::optional<char> (*piece_byte)(TextView piece);
};

// The text that `candidate` spells in the hex notation `style` ("python_hex",
// "space_hex" or "c_hex"); nullopt for another style or a candidate that
// does not decode. Without `odd`, text other than pairs does not decode.
std::optional<Text> try_hex_decode(TextView candidate, std::string_view style,
                                   const OddHexReaders* odd = nullptr);

}  // namespace vq::obfuscation
