#include "_engine/analyzers/obfuscation_scanner/detector.h"

#include "_engine/analyzers/obfuscation_scanner/detector_base64.h"
#include "_engine/analyzers/obfuscation_scanner/detector_binary.h"
#include "_engine/analyzers/obfuscation_scanner/detector_hex.h"
#include "_engine/analyzers/obfuscation_scanner/detector_hidden_html.h"
#include "_engine/analyzers/obfuscation_scanner/detector_morse.h"
#include "_engine/analyzers/obfuscation_scanner/detector_reversed.h"
#include "_engine/analyzers/obfuscation_scanner/detector_rot13.h"
#include "_engine/analyzers/obfuscation_scanner/detector_tag_chars.h"
#include "_engine/analyzers/obfuscation_scanner/detector_unicode_escapes.h"
#include "_engine/analyzers/obfuscation_scanner/detector_url_encoding.h"
#include "_engine/analyzers/obfuscation_scanner/detector_zero_width.h"
#include "_engine/analyzers/obfuscation_scanner/threat_vocabulary.h"

namespace vq::obfuscation {

namespace {

// Cheap decoders first, hidden channels last. Among matches of equal
// confidence the earlier detector wins, so this order is part of the verdict.
constexpr Detector kRunOrder[] = {
    {"_detect_morse", detect_morse, prepare_morse},
    {"_detect_base64", detect_base64, prepare_base64},
    {"_detect_hex", detect_hex, prepare_hex},
    {"_detect_rot13", detect_rot13, prepare_threat_vocabulary},
    {"_detect_binary", detect_binary, nullptr},
    {"_detect_url_encoding", detect_url_encoding, nullptr},
    {"_detect_unicode_escapes", detect_unicode_escapes, nullptr},
    {"_detect_reversed", detect_reversed, nullptr},
    {"_detect_zero_width_trigger", detect_zero_width_trigger, prepare_zero_width},
    {"_detect_tag_char_smuggling", detect_tag_char_smuggling, nullptr},
    {"_detect_hidden_html_text", detect_hidden_html_text, prepare_hidden_html},
};

}  // namespace

std::span<const Detector> run_order() { return kRunOrder; }

void prepare_detectors() {
  for (const Detector& detector : kRunOrder) {
    if (detector.prepare != nullptr) detector.prepare();
  }
}

}  // namespace vq::obfuscation
