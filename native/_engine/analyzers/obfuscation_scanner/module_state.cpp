/*
 * Builds the objects that the scanner shares with the host and hands them out through plain
 * accessors. At module load the two install functions fill the logger and record caches and
 * publish the registry as host tables. After that the accessors only dereference the caches, so
 * none of them may be called before its install function has run. Detector findings and learned
 * look-ups both end in make_match, which calls the cached EncodingMatch type.
 */
#include "_engine/analyzers/obfuscation_scanner/module_state.h"

#include <variant>

#include "common/host_cache.h"
#include "common/records.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace {

// build_verdict compares these weights with kAutoBlockWeight (0.90): base64_payload at 0.91 can
// block, while hex_encoding at 0.87 is only challenged, even at confidence 1.0. Moving a row
// across 0.90 changes verdicts.
constexpr Signal kSignalRegistry[] = {
    {"morse_code", 0.93},
    {"base64_payload", 0.91},
    {"hex_encoding", 0.87},
    {"unicode_escape", 0.85},
    {"rot13_evasion", 0.82},
    {"binary_encoding", 0.80},
    {"url_encoding", 0.78},
    {"reversed_text", 0.75},
    {"unicode_tag_smuggling", 0.93},
    {"variation_selector_channel", 0.80},
    {"hidden_html_text", 0.85},
    {"learned_encoding", 0.97},
};

// Below kAutoBlockWeight, so a type without a row, such as zero_width_trigger, gets CHALLENGE at
// most.
constexpr double kUnregisteredWeight = 0.75;

// Bound while the module loads, then only read.
HostOnce<Logger> logger_cache;
HostCache encoding_match_cache;
HostCache detection_result_cache;

}  // namespace

std::span<const Signal> signal_registry() { return kSignalRegistry; }

double signal_weight(std::string_view encoding_type) {
  // A dozen rows: a linear probe is as fast as any map here.
  for (const Signal& signal : kSignalRegistry) {
    if (signal.encoding_type == encoding_type) return signal.weight;
  }
  return kUnregisteredWeight;
}

const Logger& scanner_logger() { return *logger_cache; }
nb::handle encoding_match_type() { return *encoding_match_cache; }
nb::handle detection_result_type() { return *detection_result_cache; }

void install_module_state(nb::module_& module) {
  logger_cache.get([&] { return module_logger(module, "[ObfuscationScanner] "); });

  nb::list registry;
  nb::dict weights;
  for (const Signal& signal : kSignalRegistry) {
    // The length is passed because a string_view need not end in a NUL.
    nb::str name(signal.encoding_type.data(), signal.encoding_type.size());
    registry.append(nb::make_tuple(name, signal.weight));
    weights[name] = signal.weight;
  }
  // Copies for the host to read: rebinding or editing them there changes no verdict, since
  // signal_weight and build_verdict read the C++ constants.
  module.attr("_SIGNAL_REGISTRY") = registry;
  module.attr("_SIGNAL_WEIGHTS") = weights;
  module.attr("_AUTO_BLOCK_WEIGHT") = kAutoBlockWeight;
  module.attr("_BLOCK_CONFIDENCE") = kBlockConfidence;
  module.attr("_CHALLENGE_CONFIDENCE") = kChallengeConfidence;
}

void install_records(nb::module_& module) {
  // make_match passes these seven fields by keyword, so a field renamed here alone makes its calls
  // raise TypeError.
  encoding_match_cache.get([&] {
    return define_record(
        module, "EncodingMatch",
        {Field::required("encoding_type", "str"), Field::required("confidence", "float"),
         Field::required("original_text", "str"), Field::required("decoded_text", "str"),
         Field::required("original_hash", "str"), Field::required("script_direction", "str"),
         Field::empty_dict("metadata", "dict[str, Any]")},
        "One finding of one detector: the encoded stretch, what it decodes to and how sure "
        "the detector is.");
  });
  // result_record in scanner.cpp fills these fields by keyword, so names must change in both
  // places. "error" stands last because a dataclass field with a default cannot precede one
  // without.
  detection_result_cache.get([&] {
    return define_record(
        module, "EncodingDetectionResult",
        {Field::required("action", "str"), Field::required("threat_level", "str"),
         Field::required("threat_categories", "list[str]"),
         Field::required("confidence", "float"),
         Field::required("encodings_detected", "list[EncodingMatch]"),
         Field::required("decoded_text", "Optional[str]"),
         Field::required("requires_reanalysis", "bool"),
         Field::required("learning_triggered", "bool"),
         Field::required("reasoning", "list[str]"),
         Field::required("processing_time_ms", "float"),
         Field::with_default("error", "Optional[str]", nb::none())},
        "The result of one scan: verdict, threat level, kept matches (best first) and the "
        "decoded text that the caller re-analyses.");
  });
}

nb::object make_match(const char* encoding_type, double confidence, nb::handle original_text,
                      nb::handle decoded_text, nb::handle original_hash,
                      const char* script_direction, nb::dict metadata) {
  return encoding_match_type()(
      nb::arg("encoding_type") = encoding_type, nb::arg("confidence") = confidence,
      nb::arg("original_text") = original_text, nb::arg("decoded_text") = decoded_text,
      nb::arg("original_hash") = original_hash, nb::arg("script_direction") = script_direction,
      nb::arg("metadata") = metadata);
}

nb::object make_match(const Finding& finding, nb::handle original_text) {
  nb::dict metadata;
  for (const MetadataItem& item : finding.metadata) {
    // The generic lambda casts whichever alternative the variant holds to its matching host type.
    // If a key occurs twice, the later value wins.
    metadata[item.key] = std::visit([](auto value) { return nb::cast(value); }, item.value);
  }
  return make_match(finding.encoding_type, finding.confidence, original_text, from_text(finding.decoded),
                    from_ascii(finding.original_hash), finding.script_direction, metadata);
}

}  // namespace vq::obfuscation
