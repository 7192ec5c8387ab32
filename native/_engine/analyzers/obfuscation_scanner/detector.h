// The detectors of the encoding scanner and the order in which they run.
//
// A detector is a plain function: it looks at the whole text under scan and
// returns one `EncodingMatch` (module_state.h) or None. It keeps no state,
// takes no lock, and reads of the scanner only `min_confidence`. Its errors
// propagate; the run logs them and goes on with the next detector.
//
// Each detector lives in its own file, detector_<name>.cpp, and has one row
// in the run order (run_order.cpp), which also names the scanner method that
// exposes it.
//
// Anything a detector needs from the host (compiled patterns, library
// functions) is bound by its `prepare` hook, which the module load calls
// once. Never bind lazily on first use: a function-local static whose
// initialiser calls into the host can deadlock when the host hands the
// interpreter lock to a second thread that reaches the same static.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "_engine/analyzers/obfuscation_scanner/scanner.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace nb = nanobind;

// The text under scan, both as the host object (for host patterns and
// slices) and as code points (for per-character work).
struct ScanInput {
  nb::handle str;
  TextView text;
};

// Texts from this many code points on are long enough that other threads
// should not wait for a pass over them.
inline constexpr size_t kLongText = 4096;

// Runs `work`, a pass of plain C++ over the text that touches no host
// object, without the interpreter lock when the text is long.
template <typename Work>
auto pure_pass(const ScanInput& input, Work&& work) {
  if (input.text.size() < kLongText) return work();
  nb::gil_scoped_release released;
  return work();
}

using DetectFn = nb::object (*)(const ObfuscationScanner& scanner, const ScanInput& input);
using PrepareFn = void (*)();

struct Detector {
  const char* method_name;  // the scanner method, e.g. "_detect_base64"
  DetectFn detect;
  PrepareFn prepare;  // nullptr when the detector binds nothing
};

// The fixed run order of the scan.
std::span<const Detector> run_order();

// Calls every detector's prepare hook; once, at module load.
void prepare_detectors();

nb::object detect_morse(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_base64(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_hex(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_rot13(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_binary(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_url_encoding(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_unicode_escapes(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_reversed(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_zero_width_trigger(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_tag_char_smuggling(const ObfuscationScanner& scanner, const ScanInput& input);
nb::object detect_hidden_html_text(const ObfuscationScanner& scanner, const ScanInput& input);

// Morse (detector_morse.cpp).
inline constexpr int kMinMorseTokens = 10;
struct MorseCode {
  std::string_view code;  // "." and "-"
  std::string_view text;  // what it stands for
};
// Every code that decodes, in table order.
std::span<const MorseCode> morse_table();
void prepare_morse();
// The score of one candidate and what it decodes to; (0.0, "") when it has
// fewer than kMinMorseTokens tokens, fewer than half of them are known codes,
// or nothing decodes.
struct MorseScore {
  double score = 0.0;
  std::string decoded;
};
MorseScore score_and_decode_morse(nb::handle text);

// Hexadecimal (detector_hex.cpp).
void prepare_hex();
// The text that `candidate` spells in the hex notation `style` ("python_hex",
// "space_hex" or "c_hex"); nullopt for another style or a candidate that
// does not decode.
std::optional<Text> try_hex_decode(TextView candidate, std::string_view style);

// ROT13 (detector_rot13.cpp).
// The threat vocabulary: lower-case ASCII words, also read by the
// reversed-text detector (counted by threat_vocabulary.h).
std::span<const std::string_view> threat_vocab();
struct LetterFrequency {
  char letter;  // lower-case ASCII
  double share;
};
// The expected share of each letter in English text, most frequent first.
std::span<const LetterFrequency> english_letter_frequencies();
// Distance of the text's ASCII letter shares from English letter
// frequencies; +inf when it has no ASCII letter.
double chi_squared_english(TextView text);

// Binary groups (detector_binary.cpp).
// The text that white-space separated 8-bit groups spell; groups of another
// length are dropped, and nullopt when a kept group is not binary.
std::optional<Text> try_binary_decode(TextView candidate);

// The module tables and the scanner helper methods of the Morse, hex, ROT13
// and binary detectors (decoder_binding.cpp): the tables right after the
// signal registry, the methods once the class exists.
void install_decoder_tables(nb::module_& module);
void install_decoder_methods(nb::class_<ObfuscationScanner>& scanner);

// Base64 (detector_base64.cpp).
void prepare_base64();
// The text that `candidate` decodes to, as standard and then as URL-safe
// Base64 with its missing padding added; nullopt when neither decodes.
std::optional<nb::str> try_base64_decode(nb::handle candidate);

// Backslash escapes and numeric character references
// (detector_unicode_escapes.cpp).
// What `candidate` decodes to by the first of three decoders whose result
// differs from it (the host's backslash-escape codec, numeric character
// references, "\u"/"\U" substitution); nullopt when none does.
std::optional<Text> try_unicode_decode(nb::handle candidate);

// Zero-width characters near links and tool words (detector_zero_width.cpp).
void prepare_zero_width();

// Hidden HTML text (detector_hidden_html.cpp).
void prepare_hidden_html();
// The detector's four patterns, host `re` objects: style hiding, attribute
// hiding, instruction hint and tag strip. The module's own compiled ones run
// on the linear-time scanner of hidden_markup.h; any other object is applied
// as given.
struct HiddenHtmlPatterns {
  nb::handle style_hiding;
  nb::handle attribute_hiding;
  nb::handle instruction_hint;
  nb::handle tag_strip;
};
HiddenHtmlPatterns default_hidden_html_patterns();
nb::object detect_hidden_html_text_with(const ScanInput& input,
                                        const HiddenHtmlPatterns& patterns);

// The hidden-HTML module patterns and the helper methods of the escape and
// hidden-HTML detectors (hidden_channel_binding.cpp): the patterns right
// after the decoder tables, the methods once the class exists.
void install_hidden_channel_tables(nb::module_& module);
void install_hidden_channel_methods(nb::class_<ObfuscationScanner>& scanner);

}  // namespace vq::obfuscation
