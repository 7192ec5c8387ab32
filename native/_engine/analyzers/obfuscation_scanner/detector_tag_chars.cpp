// Tag-character and variation-selector smuggling detector.
//
// Characters of the Unicode Tags block render as nothing yet reach a
// language model's tokenizer, so an instruction can hide in them: the
// printable ones map back to ASCII by dropping 0xE0000, and that text is
// reported for re-analysis. Failing that, a run of supplementary variation
// selectors (which prose never needs) is reported as a possible byte
// channel; the emoji selectors U+FE00..U+FE0F are not counted.
//
// The flags of England, Scotland and Wales are the one everyday use of tag
// characters: a black flag followed by the tag letters "gbeng", "gbsct" or
// "gbwls" and a cancel tag. Those exact sequences are ordinary text and are
// left out of the count; any other tag run, after a black flag or not, is
// counted.
//
// Cost: one pass over the text.

#include "_engine/analyzers/obfuscation_scanner/detector_tag_chars.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/hidden_channel_excerpt.h"

namespace vq::obfuscation {

namespace {

constexpr char32_t kTagFirst = 0xE0000;
constexpr char32_t kTagLast = 0xE007F;
constexpr char32_t kPrintableTagFirst = 0xE0020;
constexpr char32_t kPrintableTagLast = 0xE007E;
constexpr char32_t kCancelTag = 0xE007F;
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kSelectorSupplementFirst = 0xE0100;
constexpr char32_t kSelectorSupplementLast = 0xE01EF;

constexpr std::string_view kSubdivisionFlags[] = {"gbeng", "gbsct", "gbwls"};
constexpr size_t kFlagLetters = 5;

constexpr size_t kMinDecoded = 2;
constexpr size_t kLongDecoded = 4;
constexpr size_t kMinTagChars = 2;
constexpr size_t kMinSelectors = 4;
constexpr size_t kDecodedLimit = 500;
constexpr double kLongDecodedConfidence = 0.92;
constexpr double kShortDecodedConfidence = 0.80;
constexpr double kUndecodableConfidence = 0.72;
constexpr double kSelectorConfidence = 0.70;

bool is_tag(char32_t c) { return c >= kTagFirst && c <= kTagLast; }

// Length of the England, Scotland or Wales flag that starts at `i` (the
// black flag, five tag letters, the cancel tag), or 0.
size_t subdivision_flag_at(TextView text, size_t i) {
  constexpr size_t kLength = 1 + kFlagLetters + 1;
  if (text[i] != kBlackFlag || text.size() - i < kLength) return 0;
  if (text[i + kLength - 1] != kCancelTag) return 0;
  for (std::string_view flag : kSubdivisionFlags) {
    if (std::equal(flag.begin(), flag.end(), text.begin() + static_cast<std::ptrdiff_t>(i + 1),
                   [](char letter, char32_t c) {
                     return c == kTagFirst + static_cast<char32_t>(letter);
                   })) {
      return kLength;
    }
  }
  return 0;
}

struct TagCensus {
  size_t tag_chars = 0;
  size_t selectors = 0;
  Text decoded;
};

TagCensus take_census(TextView text) {
  TagCensus census;
  for (size_t i = 0; i < text.size();) {
    if (const size_t flag = subdivision_flag_at(text, i)) {
      i += flag;
      continue;
    }
    const char32_t c = text[i++];
    if (is_tag(c)) {
      ++census.tag_chars;
      if (c >= kPrintableTagFirst && c <= kPrintableTagLast) census.decoded.push_back(c - kTagFirst);
    } else if (c >= kSelectorSupplementFirst && c <= kSelectorSupplementLast) {
      ++census.selectors;
    }
  }
  return census;
}

}  // namespace

std::optional<TagSmuggling> find_tag_char_smuggling(TextView text) {
  TagCensus census = take_census(text);
  const char* encoding_type = "unicode_tag_smuggling";
  double confidence = 0.0;
  Text decoded;
  std::vector<MetadataItem> metadata;
  const bool decodes = census.decoded.size() >= kMinDecoded;
  if (decodes) {
    confidence =
        census.decoded.size() >= kLongDecoded ? kLongDecodedConfidence : kShortDecodedConfidence;
    decoded = census.decoded.substr(0, kDecodedLimit);
    metadata = {{"tag_char_count", census.tag_chars},
                {"decoded_len", census.decoded.size()},
                {"attack_vector", "asciiSmuggling"}};
  } else if (census.tag_chars >= kMinTagChars) {
    confidence = kUndecodableConfidence;
    metadata = {{"tag_char_count", census.tag_chars}, {"attack_vector", "asciiSmuggling"}};
  } else if (census.selectors >= kMinSelectors) {
    encoding_type = "variation_selector_channel";
    confidence = kSelectorConfidence;
    metadata = {{"vs_supplement_count", census.selectors},
                {"attack_vector", "variationSelectorSmuggling"}};
  } else {
    return std::nullopt;
  }
  OriginalExcerpt original = original_excerpt(text);
  Finding finding{encoding_type,        confidence, original.span, std::move(decoded),
                  std::move(original.hash), "ltr",      std::move(metadata)};
  return TagSmuggling{std::move(finding), decodes, census.tag_chars, std::move(census.decoded)};
}

}  // namespace vq::obfuscation
