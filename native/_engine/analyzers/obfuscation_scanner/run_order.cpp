#include "_engine/analyzers/obfuscation_scanner/detector.h"

#include "_engine/analyzers/obfuscation_scanner/detector_base64.h"
#include "_engine/analyzers/obfuscation_scanner/detector_binary.h"
#include "_engine/analyzers/obfuscation_scanner/detector_hex.h"
#include "_engine/analyzers/obfuscation_scanner/detector_morse.h"
#include "_engine/analyzers/obfuscation_scanner/detector_reversed.h"
#include "_engine/analyzers/obfuscation_scanner/detector_unicode_escapes.h"
#include "_engine/analyzers/obfuscation_scanner/detector_url_encoding.h"

namespace vq::obfuscation {

namespace {

// Cheap decoders first, hidden channels last. Among matches of equal
// confidence the earlier detector wins, so this order is part of the verdict.
constexpr Detector kRunOrder[] = {
    {"_detect_morse", detect<find_morse>},
    {"_detect_base64", detect<find_base64>},
    {"_detect_hex", detect<find_hex>},
    {"_detect_rot13", detect_rot13},
    {"_detect_binary", detect<find_binary>},
    {"_detect_url_encoding", detect<find_url_encoding>},
    {"_detect_unicode_escapes", detect<find_unicode_escapes>},
    {"_detect_reversed", detect<find_reversed>},
    {"_detect_zero_width_trigger", detect_zero_width_trigger},
    {"_detect_tag_char_smuggling", detect_tag_char_smuggling},
    {"_detect_hidden_html_text", detect_hidden_html_text},
};

}  // namespace

std::span<const Detector> run_order() { return kRunOrder; }

}  // namespace vq::obfuscation
