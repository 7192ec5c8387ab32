// Small pure measures that the detectors use to judge and label a decoding.
//
// All of them count code points. None keeps state, logs or needs the
// interpreter lock: the general categories come from unicode.h.
#pragma once

#include <array>
#include <utility>

#include "common/text_view.h"

namespace vq::obfuscation {

// Code-point ranges, both ends inclusive, whose letters and marks count as
// right-to-left. Devanagari is among them and Thaana is not: the direction
// test has always been drawn this way and stored verdicts depend on it.
inline constexpr std::array<std::pair<char32_t, char32_t>, 15> kRtlBlocks{{
    {0x0590, 0x05FF},    // Hebrew
    {0x0600, 0x06FF},    // Arabic
    {0x0700, 0x074F},    // Syriac
    {0x0750, 0x077F},    // Arabic Supplement
    {0x07C0, 0x07FF},    // NKo
    {0x0800, 0x083F},    // Samaritan
    {0x0840, 0x085F},    // Mandaic
    {0x08A0, 0x08FF},    // Arabic Extended-A
    {0x0900, 0x097F},    // Devanagari
    {0xFB00, 0xFB4F},    // Alphabetic Presentation Forms
    {0xFB50, 0xFDFF},    // Arabic Presentation Forms-A
    {0xFE70, 0xFEFF},    // Arabic Presentation Forms-B
    {0x10800, 0x1083F},  // Cypriot Syllabary
    {0x10840, 0x1085F},  // Imperial Aramaic
    {0x10900, 0x1091F},  // Phoenician
}};

// Share of TAB, LF, CR and U+0020..U+007E among the code points; 0.0 when
// `text` is empty.
double readable_ascii_ratio(TextView text);

// True when `cp` lies in one of kRtlBlocks; any integer is accepted.
bool is_rtl_char(long long cp);

// "ltr", "rtl" or "mixed", counting only letters and marks: "rtl" from a
// right-to-left share of 0.8, "mixed" from 0.2, "ltr" below (and when the
// text has no letter or mark).
const char* classify_script_direction(TextView text);

}  // namespace vq::obfuscation
