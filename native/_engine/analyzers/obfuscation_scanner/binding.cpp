// Host interface of the encoding scanner: converts arguments and results.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "_engine/analyzers/obfuscation_scanner/decoder_methods.h"
#include "_engine/analyzers/obfuscation_scanner/detector.h"
#include "_engine/analyzers/obfuscation_scanner/detector_base64.h"
#include "_engine/analyzers/obfuscation_scanner/detector_binary.h"
#include "_engine/analyzers/obfuscation_scanner/detector_morse.h"
#include "_engine/analyzers/obfuscation_scanner/detector_rot13.h"
#include "_engine/analyzers/obfuscation_scanner/hidden_html_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "_engine/analyzers/obfuscation_scanner/scanner.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "_engine/analyzers/obfuscation_scanner/threat_vocabulary.h"
#include "common/frozen_set.h"
#include "common/gc_slots.h"
#include "common/host_class.h"
#include "common/module_entry.h"
#include "common/parameters.h"
#include "common/fingerprint.h"

namespace nb = nanobind;
namespace vq::obfuscation {
namespace {

constexpr const char* kScannerDoc =
    "Layer 16 — Encoding Evasion Detector.\n\n"
    "Finds payloads hidden in encodings or invisible characters, decodes the best one and "
    "asks the layer loop to re-analyse the plain text.\n\n"
    "The learned-fingerprint table, populated by AdversarialLearner.learn_encoding_pattern, "
    "serves O(1) fast-path matching of previously confirmed encoded attacks before any "
    "decoding step.";

using ScannerHandle = nb::handle_t<ObfuscationScanner>;

// Is the integer inside a right-to-left block? Integers beyond 64 bits lie
// outside every block.
bool rtl_char(nb::int_ cp) {
  // Python integers have no size limit. For one that does not fit, the call sets `overflow` to 1
  // or -1 and returns -1 without raising, so such a value ends up as false.
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(cp.ptr(), &overflow);
  // -1 is also a legitimate value, so only a pending Python error tells a failed conversion from
  // the integer -1.
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  return overflow == 0 && is_rtl_char(value);
}

// Only a missing value becomes None; an empty text stays an empty str, so Python callers can tell
// "decoded to nothing" from "not decodable".
nb::object text_or_none(const std::optional<vq::Text>& text) {
  return text ? nb::object(vq::from_text(*text)) : nb::none();
}

// The Morse, hex, ROT13 and binary detectors' tables, right after the signal
// registry, and their helper methods.
void install_decoder_tables(nb::module_& module) {
  nb::dict morse;
  // The keys are the codes and the values their texts, so if two rows shared a code the later one
  // would win.
  for (const MorseCode& entry : morse_table()) {
    morse[vq::from_ascii(entry.code)] = vq::from_ascii(entry.text);
  }
  module.attr("_MORSE_TABLE") = morse;
  // Both names are bound to the same dict object, so a change made through one is seen through the
  // other.
  module.attr("_MORSE_DECODE") = morse;

  nb::dict english;
  for (const LetterFrequency& entry : english_letter_frequencies()) {
    // The view covers the single `letter` field of the entry, which makes each key a one-character
    // str.
    english[vq::from_ascii(std::string_view(&entry.letter, 1))] = entry.share;
  }
  module.attr("_ENGLISH_FREQ") = english;

  module.attr("_THREAT_VOCAB") = vq::frozen_set_of(threat_vocab());
  module.attr("_MIN_MORSE_TOKENS") = kMinMorseTokens;
}

// Binds the helpers of the Morse, hex, ROT13 and binary decoders as methods. None of them reads
// the scanner instance: each converts its arguments, calls a free function and converts the
// result, so the answer does not depend on `min_confidence` or the learned table.
void install_decoder_methods(nb::class_<ObfuscationScanner>& scanner) {
  vq::def<"def _score_and_decode_morse(self, text: str) -> tuple[float, str]">(
      scanner, [](const ObfuscationScanner&, nb::handle text) {
        MorseScore scored = score_and_decode_morse(vq::to_text(text));
        return nb::make_tuple(scored.score, vq::from_ascii(scored.decoded));
      });
  vq::def<"def _try_hex_decode(self, candidate: str, style: str) -> str | None">(
      scanner, [](const ObfuscationScanner&, nb::handle candidate, nb::handle style) -> nb::object {
        // A style that is not a str, None included, gives None as the result and no error; the
        // candidate is not even converted in that case.
        if (!nb::isinstance<nb::str>(style)) return nb::none();
        // Styles are compared as UTF-8 bytes from here on. A lone surrogate has no UTF-8 form, so
        // it is replaced by a question mark and the conversion can go on.
        const std::string style_name = vq::encode_utf8(vq::to_text(style), vq::LoneSurrogate::kQuestionMark);
        return text_or_none(try_hex_decode(vq::to_text(candidate), style_name, &host_hex_readers()));
      });
  vq::def<"def _chi_squared_english(self, text: str) -> float">(
      scanner,
      [](const ObfuscationScanner&, nb::handle text) { return chi_squared_english(vq::to_text(text)); },
      "Compute chi-squared distance from English letter frequency distribution.");
  vq::def<"def _try_binary_decode(self, candidate: str) -> str | None">(
      scanner,
      [](const ObfuscationScanner&, nb::handle candidate) {
        return text_or_none(try_binary_decode(vq::to_text(candidate)));
      },
      "Decode space-separated 8-bit groups to UTF-8 string.");
}

// The hidden-HTML detector's module patterns, right after the decoder tables,
// and the helper methods of the escape and hidden-HTML detectors.
void install_hidden_channel_tables(nb::module_& module) {
  const HiddenHtmlPatterns patterns = default_hidden_html_patterns();
  module.attr("_HIDDEN_RE") = patterns.style_hiding;
  module.attr("_HIDDEN_ATTR_RE") = patterns.attribute_hiding;
  module.attr("_INJECTION_HINT") = patterns.instruction_hint;
  module.attr("_TAG_STRIP") = patterns.tag_strip;
}

void install_hidden_channel_methods(nb::class_<ObfuscationScanner>& scanner) {
  // The candidate is passed on as the Python object, where the hex, binary and Base64 helpers
  // convert it to text first.
  vq::def<"def _try_unicode_decode(self, candidate: str) -> str | None">(
      scanner,
      [](const ObfuscationScanner&, nb::handle candidate) { return text_or_none(try_unicode_decode(candidate)); },
      "Attempt to decode various unicode escape formats.");

  // Unlike the other detectors, this one takes its patterns as parameters,
  // which default to the module's compiled patterns: defaults that a
  // signature text cannot spell, so the parameters are listed here. Each
  // takes None, as a host `def` does, and then fails as the body does.
  const HiddenHtmlPatterns defaults = default_hidden_html_patterns();
  // The defaults are fixed when this runs: assigning another pattern to the module's `_HIDDEN_RE`
  // later does not change a call that omits the argument. To use another pattern, pass it in the
  // call. Each default is borrowed into an owning object, so it stays alive after `defaults` goes
  // out of scope.
  scanner.def(
      "_detect_hidden_html_text",
      [](const ObfuscationScanner&, nb::handle text, nb::handle style_hiding,
         nb::handle attribute_hiding, nb::handle instruction_hint, nb::handle tag_strip) {
        // The detector gets both the Python object and its converted characters. The converted
        // text is a named local so that it lives until the detector has returned.
        const vq::Text points = vq::to_text(text);
        return detect_hidden_html_text_with(
            ScanInput{text, points},
            HiddenHtmlPatterns{style_hiding, attribute_hiding, instruction_hint, tag_strip});
      },
      nb::arg("text").none(), nb::arg("_HIDDEN_RE").none() = nb::borrow(defaults.style_hiding),
      nb::arg("_HIDDEN_ATTR_RE").none() = nb::borrow(defaults.attribute_hiding),
      nb::arg("_INJECTION_HINT").none() = nb::borrow(defaults.instruction_hint),
      nb::arg("_TAG_STRIP").none() = nb::borrow(defaults.tag_strip));
}

}  // namespace
}  // namespace vq::obfuscation

namespace obfuscation = vq::obfuscation;
using obfuscation::ObfuscationScanner;

// Fills the module step by step: state and tables first, then the module functions and records,
// then the scanner class with its methods. The class object has to exist before the
// install_*_methods helpers can add to it. Most of the bindings only convert arguments and
// results; the work is done by free functions, or by the scanner's `learned` table for everything
// about fingerprints.
VQ_MODULE(obfuscation_scanner, m) {
  obfuscation::install_module_state(m);
  obfuscation::install_decoder_tables(m);
  obfuscation::install_hidden_channel_tables(m);

  nb::list rtl_blocks;
  for (const auto& [low, high] : obfuscation::kRtlBlocks) {
    // The casts give both bounds a plain integer type, so Python sees tuples of two ints.
    rtl_blocks.append(nb::make_tuple(static_cast<long>(low), static_cast<long>(high)));
  }
  m.attr("_RTL_BLOCKS") = rtl_blocks;

  vq::define_function<"def _is_rtl_char(cp: int) -> bool">(
      m, &obfuscation::rtl_char, "Return True if the codepoint belongs to an RTL script block.");
  vq::define_function<"def _classify_script_direction(text: str) -> str">(
      m, [](nb::handle text) { return obfuscation::classify_script_direction(vq::to_text(text)); },
      "Classify text direction as 'ltr', 'rtl', or 'mixed'.\n\n"
      "Only considers characters that are classified as letters or marks.");
  obfuscation::install_records(m);
  vq::define_function<"def _sha256(text: str) -> str">(
      m, [](nb::handle text) { return vq::from_ascii(vq::text_fingerprint(text)); },
      "Return hex SHA-256 digest of text (UTF-8 encoded).");

  // dynamic_attr gives each instance a `__dict__`, so Python code can set attributes on it, a
  // replacement method for example. Such an instance can be part of a reference cycle, and the
  // slots let Python's garbage collector look into the scanner and break it.
  nb::class_<ObfuscationScanner> scanner(m, "ObfuscationScanner", nb::dynamic_attr(),
                                         nb::type_slots(vq::gc_slots<ObfuscationScanner>()), obfuscation::kScannerDoc);
  // The argument names and defaults are taken from the signature text, so a scanner made without
  // arguments gets None and 0.65.
  vq::def<"def __init__(self, persistence_path: str | None = None, min_confidence: float = 0.65) -> None">(
      scanner, nb::init<nb::handle, double>());
  // The constructor's text becomes a file-system path, or None; a plain
  // field, so None may be set too (persisting then stops).
  scanner.def_rw("persistence_path", &ObfuscationScanner::persistence_path,
                 nb::for_getter(nb::sig("def persistence_path(self, /) -> pathlib.Path | None")),
                 nb::for_setter(nb::sig(
                     "def persistence_path(self, value: pathlib.Path | None, /) -> None")),
                 nb::for_setter(nb::arg("value").none()));
  scanner.def_rw("min_confidence", &ObfuscationScanner::min_confidence);

  // scan and _decode_all receive the Python object and not the C++ scanner behind it, which keeps
  // attributes set on the instance and overrides in a subclass within reach. The handle type still
  // makes nanobind refuse an object of another class.
  vq::def<"def scan(self, text: str) -> EncodingDetectionResult">(
      scanner, [](obfuscation::ScannerHandle self, nb::handle text) { return obfuscation::scan(self, text); },
      "Scan one message for encoded or hidden payloads.");
  vq::def<"def _decode_all(self, text: str) -> list[EncodingMatch]">(
      scanner,
      [](obfuscation::ScannerHandle self, nb::handle text) { return obfuscation::decode_all(self, text); });
  // The verdict is built from `best` alone; the list of matches is accepted for the signature's
  // sake and left unnamed.
  vq::def<"def _build_verdict(self, best: EncodingMatch, all_matches: list[EncodingMatch]) -> tuple[str, str]">(
      scanner,
      [](const ObfuscationScanner&, nb::handle best, nb::handle) { return obfuscation::build_verdict(best); });
  vq::def<"def _empty_result(self, elapsed_ms: float) -> EncodingDetectionResult">(
      scanner, [](const ObfuscationScanner&, double ms) { return obfuscation::empty_result(ms); });
  // Python can read this attribute but not assign to it; entries are added through learn_encoding
  // and update_from_learner.
  scanner.def_prop_ro("_learned_encoding_hashes",
                      [](const ObfuscationScanner& self) { return self.learned.entries(); });
  vq::def<"def learn_encoding(self, original_encoded_text: str, encoding_type: str, "
          "decoded_threat_category: str, severity: str = 'HIGH', language: str = 'en') -> None">(
      scanner,
      [](ObfuscationScanner& self, nb::handle text, nb::handle encoding_type, nb::handle decoded_category,
         nb::handle severity, nb::handle language) {
        // The path is read from the field at each call, so a `persistence_path` assigned after
        // construction applies from the next learned entry on.
        self.learned.learn(self.persistence_path, text, encoding_type, decoded_category, severity, language);
      },
      "Record one confirmed encoded attack under the fingerprint of its stripped text.");
  vq::def<"def get_learned_encoding_hashes(self) -> dict[str, dict[str, typing.Any]]">(
      scanner, [](const ObfuscationScanner& self) { return self.learned.copy(); },
      "A copy of the learned-fingerprint table: fingerprint to entry.");
  vq::def<"def update_from_learner(self, hashes: dict[str, dict[str, typing.Any]]) -> int">(
      scanner, [](ObfuscationScanner& self, nb::handle hashes) { return self.learned.merge(hashes); },
      "Add the learner's fingerprints that this scanner lacks; return how many.");
  vq::def<"def _persist_locked(self) -> None">(
      scanner, [](const ObfuscationScanner& self) { self.learned.persist_locked(self.persistence_path); },
      "Write the learned table to the persistence file, if any; a failed write is logged.\n\n"
      "learn_encoding calls it with the table lock held; it never takes the lock itself.");
  // Takes no path and changes nothing: the lookup runs on a const scanner, and a text without a
  // match gives None.
  vq::def<"def _check_learned_encodings(self, text: str) -> EncodingMatch | None">(
      scanner,
      [](const ObfuscationScanner& self, nb::handle text) { return self.learned.lookup(vq::to_text(text)); });
  vq::def<"def _readable_ascii_ratio(self, text: str) -> float">(
      scanner,
      [](const ObfuscationScanner&, nb::handle text) {
        return obfuscation::readable_ascii_ratio(vq::to_text(text));
      },
      "Fraction of printable ASCII characters in decoded text.");

  // The detectors take the text as a host `def` takes it: None too, which
  // the body then refuses.
  for (const obfuscation::Detector& detector : obfuscation::run_order()) {
    // Functions are compared by address. Binding this detector here as well would make a second
    // overload of the same name, and nanobind tries overloads in the order they were added, so a
    // call with the text alone would land on the version without pattern parameters.
    if (detector.detect == obfuscation::detect_hidden_html_text) continue;  // below, with its patterns
    scanner.def(
        detector.method,
        [detect = detector.detect](const ObfuscationScanner& self, nb::handle text) {
          const vq::Text points = vq::to_text(text);
          return detect(self, obfuscation::ScanInput{text, points});
        },
        nb::arg("text").none());
  }
  vq::def<"def _try_base64_decode(self, candidate: str) -> str | None">(
      scanner, [](const ObfuscationScanner&, nb::handle candidate) {
        return obfuscation::text_or_none(obfuscation::try_base64_decode(vq::to_text(candidate)));
      });
  obfuscation::install_decoder_methods(scanner);
  obfuscation::install_hidden_channel_methods(scanner);
  // Runs last, when all the methods above are already bound to the class; a method added after
  // this call would not be there for it to find.
  obfuscation::remember_replaceable_methods(scanner);
}
