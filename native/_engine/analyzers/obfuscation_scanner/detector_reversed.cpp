// Reversed-text detector.
//
// A sentence written backwards, character by character, hides its words
// from phrase matching. Each sentence of at least 20 characters is turned
// around and scored by the threat vocabulary it then contains and by how
// readable it is; the best-scoring one is reported. Right-to-left sentences
// are passed over, since their stored order runs the other way anyway.
//
// Cost: linear in the text. The vocabulary automaton reads each sentence
// backwards, so nothing is reversed or lowered but the reported sentence;
// the readable share does not depend on the order either. The three tests
// of a sentence are independent, so the cheap ones run first.

#include "_engine/analyzers/obfuscation_scanner/detector_reversed.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "_engine/analyzers/obfuscation_scanner/threat_vocabulary.h"
#include "common/numbers.h"
#include "common/sha256.h"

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
  size_t hits = 0;
  double readable_ratio = 0.0;
  const char* direction = "ltr";
  double confidence = 0.0;  // rounded, as the record stores it
};

// The sentence's entry for `best`, when it qualifies.
std::optional<Best> judge(TextView sentence, double min_confidence) {
  const size_t hits = count_threat_vocab_hits(sentence, ReadingOrder::kBackwards);
  if (hits == 0) return std::nullopt;
  const double readable = readable_ascii_ratio(sentence);
  if (readable < kMinReadableRatio) return std::nullopt;
  const char* direction = classify_script_direction(sentence);
  if (std::strcmp(direction, "rtl") == 0) return std::nullopt;
  const double confidence = std::min(
      kConfidenceBase + static_cast<double>(std::min(hits, kMaxCountedHits)) * kConfidencePerHit +
          readable * kConfidencePerReadable,
      kConfidenceCap);
  if (confidence < min_confidence) return std::nullopt;
  return Best{sentence, hits, readable, direction, confidence};
}

// The best qualifying sentence, its confidence rounded as stored.
std::optional<Best> best_sentence(TextView text, double min_confidence) {
  std::optional<Best> best;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !ends_sentence(text[end])) ++end;
    const TextView sentence = strip(text.substr(start, end - start));
    while (end < text.size() && ends_sentence(text[end])) ++end;

    if (sentence.size() >= kMinSentenceLength) {
      // Unrounded against the stored rounded value; on a tie the earlier
      // sentence stays.
      std::optional<Best> candidate = judge(sentence, min_confidence);
      if (candidate && (!best || candidate->confidence > best->confidence)) {
        best = candidate;
        best->confidence = round_to(candidate->confidence, 4);
      }
    }
    if (end == text.size()) break;
    start = end;
  }
  return best;
}

}  // namespace

std::optional<Finding> find_reversed(TextView text, double min_confidence) {
  const std::optional<Best> best = best_sentence(text, min_confidence);
  if (!best || !(best->confidence >= min_confidence)) return std::nullopt;
  const size_t start = static_cast<size_t>(best->sentence.data() - text.data());
  return Finding{"reversed_text",
                 best->confidence,
                 Span{start, start + best->sentence.size()},
                 Text(best->sentence.rbegin(), best->sentence.rend()),
                 text_fingerprint(best->sentence),
                 best->direction,
                 {{"threat_vocab_hits", best->hits}, {"readable_ratio", best->readable_ratio}}};
}

}  // namespace vq::obfuscation
