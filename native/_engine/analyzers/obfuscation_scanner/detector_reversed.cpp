// Reversed-text detector.
//
// A sentence written backwards, character by character, hides its words
// from phrase matching. Each sentence of at least 20 characters is turned
// around and scored by the threat vocabulary it then contains and by how
// readable it is; the best-scoring one is reported. Right-to-left sentences
// are passed over, since their stored order runs the other way anyway.
//
// Cost: linear in the text (the vocabulary is a fixed set of short words).
#include <algorithm>
#include <cstring>
#include <optional>

#include "_engine/analyzers/obfuscation_scanner/detector.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/numbers.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kMinSentenceLength = 20;
constexpr double kMinReadableRatio = 0.6;
constexpr size_t kMaxCountedHits = 5;
constexpr double kConfidenceBase = 0.45;
constexpr double kConfidencePerHit = 0.06;
constexpr double kConfidencePerReadable = 0.1;
constexpr double kConfidenceCap = 0.75;

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\n'; }

struct Best {
  TextView sentence;
  Text reversed;
  size_t hits = 0;
  double readable_ratio = 0.0;
  const char* direction = "ltr";
  double confidence = 0.0;  // rounded, as the record stores it
};

}  // namespace

nb::object detect_reversed(const ObfuscationScanner& scanner, const ScanInput& input) {
  const TextView text = input.text;
  std::optional<Best> best;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !ends_sentence(text[end])) ++end;
    const TextView sentence = strip(text.substr(start, end - start));
    while (end < text.size() && ends_sentence(text[end])) ++end;
    const bool last = end == text.size();

    if (sentence.size() >= kMinSentenceLength) {
      const char* direction = classify_script_direction(sentence);
      if (std::strcmp(direction, "rtl") != 0) {
        Text reversed(sentence.rbegin(), sentence.rend());
        nb::object lowered = from_text(reversed).attr("lower")();
        const size_t hits = count_threat_vocab_hits(to_text(lowered));
        const double readable = readable_ascii_ratio(reversed);
        if (hits > 0 && readable >= kMinReadableRatio) {
          const double confidence =
              std::min(kConfidenceBase +
                           static_cast<double>(std::min(hits, kMaxCountedHits)) * kConfidencePerHit +
                           readable * kConfidencePerReadable,
                       kConfidenceCap);
          // Unrounded against the stored rounded value; on a tie the
          // earlier sentence stays.
          if (confidence >= scanner.min_confidence && (!best || confidence > best->confidence)) {
            best = Best{sentence, std::move(reversed), hits, readable, direction,
                        round_to(confidence, 4)};
          }
        }
      }
    }
    if (last) break;
    start = end;
  }
  if (!best || !(best->confidence >= scanner.min_confidence)) return nb::none();

  nb::dict metadata;
  metadata["threat_vocab_hits"] = best->hits;
  metadata["readable_ratio"] = best->readable_ratio;
  return make_match("reversed_text", best->confidence, from_text(best->sentence),
                    from_text(best->reversed), nb::str(sha256_hex_of(best->sentence).c_str()),
                    best->direction, metadata);
}

}  // namespace vq::obfuscation
