// Host interface of the Morse, hex, ROT13 and binary detectors' tables and
// helper methods: converts arguments and results.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/obfuscation_scanner/detector.h"

namespace vq::obfuscation {

using namespace nb::literals;

namespace {

// An empty decoding still becomes an empty string; None is returned just for nullopt, so callers
// can tell the two apart.
nb::object text_or_none(const std::optional<Text>& text) {
  return text ? nb::object(from_text(*text)) : nb::none();
}

}  // namespace

// Sets the tables as module attributes, built as host objects from the native tables, so a later
// change to these objects does not reach the native detectors.
void install_decoder_tables(nb::module_& module) {
  nb::dict morse;
  for (const MorseCode& entry : morse_table()) {
    morse[from_ascii(entry.code)] = from_ascii(entry.text);
  }
  // Both names refer to one dict object, so a change made through either shows in the other.
  module.attr("_MORSE_TABLE") = morse;
  module.attr("_MORSE_DECODE") = morse;

  nb::dict english;
  for (const LetterFrequency& entry : english_letter_frequencies()) {
    // The letter is a single char without a terminator, hence the explicit length of 1.
    english[from_ascii(std::string_view(&entry.letter, 1))] = entry.share;
  }
  module.attr("_ENGLISH_FREQ") = english;

  nb::list vocab;
  for (std::string_view word : threat_vocab()) vocab.append(from_ascii(word));
  module.attr("_THREAT_VOCAB") = nb::frozenset(vocab);
  module.attr("_MIN_MORSE_TOKENS") = kMinMorseTokens;
}

// The lambdas take the scanner because they are bound as methods, but read nothing from it.
void install_decoder_methods(nb::class_<ObfuscationScanner>& scanner) {
  scanner.def(
      "_score_and_decode_morse",
      [](const ObfuscationScanner&, nb::handle text) {
        // Takes the host object itself, where the other helpers convert to code points first.
        MorseScore scored = score_and_decode_morse(text);
        return nb::make_tuple(scored.score, from_ascii(scored.decoded));
      },
      "text"_a);
  scanner.def(
      "_try_hex_decode",
      [](const ObfuscationScanner&, nb::handle candidate, nb::handle style) -> nb::object {
        // None is let through by the argument declaration and ends here, as does any other
        // non-string, before the candidate is looked at.
        if (!nb::isinstance<nb::str>(style)) return nb::none();
        const std::string style_name = encode_utf8_replace(to_text(style));
        return text_or_none(try_hex_decode(to_text(candidate), style_name));
      },
      "candidate"_a, "style"_a.none());
  scanner.def(
      "_chi_squared_english",
      [](const ObfuscationScanner&, nb::handle text) { return chi_squared_english(to_text(text)); },
      "text"_a, "Compute chi-squared distance from English letter frequency distribution.");
  scanner.def(
      "_try_binary_decode",
      [](const ObfuscationScanner&, nb::handle candidate) {
        return text_or_none(try_binary_decode(to_text(candidate)));
      },
      "candidate"_a, "Decode space-separated 8-bit groups to UTF-8 string.");
}

}  // namespace vq::obfuscation
