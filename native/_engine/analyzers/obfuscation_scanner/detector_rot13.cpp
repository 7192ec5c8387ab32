// ROT13 detector.
//
// There is no candidate pattern: the whole text is judged at once. It is
// flagged when its ROT13 transform is much closer to English letter
// frequencies than the text itself, and the transform names at least one
// word of the threat vocabulary; a harmless sentence in ROT13 is not worth a
// verdict.
//
// Cost: one pass to count letters (short texts stop there), then one pass
// each for the transform and the vocabulary. The rotated text's letter
// counts are the text's own, shifted by 13, so the two statistics share one
// count. Only a text with too few ASCII letters is lowered whole, to count
// its letters as str.lower() gives them.

#include "_engine/analyzers/obfuscation_scanner/detector_rot13.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

#include "_engine/analyzers/obfuscation_scanner/threat_vocabulary.h"
#include "common/float_sum.h"
#include "common/numbers.h"
#include "common/sha256.h"

namespace vq::obfuscation {

namespace {

constexpr size_t kMinLetters = 40;
constexpr double kMinImprovement = 0.3;
constexpr double kBonusPerHit = 0.03;
constexpr double kBonusCap = 0.1;
constexpr double kConfidenceBase = 0.45;
constexpr double kConfidencePerImprovement = 0.37;
constexpr double kConfidenceCap = 0.82;
constexpr size_t kOriginalTextLimit = 500;

// Most frequent first; the statistic sums in this order, so it stays fixed.
constexpr std::array<LetterFrequency, 26> kEnglishFreq{{
    {'e', 0.127},  {'t', 0.0906}, {'a', 0.0817}, {'o', 0.0751}, {'i', 0.0697}, {'n', 0.0675},
    {'s', 0.0633}, {'h', 0.0609}, {'r', 0.0599}, {'d', 0.0425}, {'l', 0.0403}, {'c', 0.0278},
    {'u', 0.0276}, {'m', 0.0241}, {'w', 0.0236}, {'f', 0.0223}, {'g', 0.0202}, {'y', 0.0197},
    {'p', 0.0193}, {'b', 0.0129}, {'v', 0.0098}, {'k', 0.0077}, {'j', 0.0015}, {'x', 0.0015},
    {'q', 0.001},  {'z', 0.0007},
}};

LetterCounts rotated(const LetterCounts& counts) {
  LetterCounts result{};
  for (size_t letter = 0; letter < 26; ++letter) result[(letter + 13) % 26] = counts[letter];
  return result;
}

// `step` (positive) added `count` times to 0.0, each addition rounded as a
// loop of additions rounds it; k additions round differently from k * step.
// While the sum stays in one binade [2^e, 2^(e+1)) its representable values
// are the multiples of one unit u = 2^(e-52), so every addition moves it by
// the same number of units: `step` / u rounded to the nearest (a tie, which
// would round by the sum's parity, is left to single additions). A run of
// such additions up to the binade's end is taken at once, leaving O(log
// count) steps instead of `count`; short counts are cheaper added one by one.
double repeated_sum(double step, size_t count) {
  constexpr size_t kShortCount = 64;
  constexpr uint64_t kExponentBits = 0x7FF0000000000000;
  constexpr uint64_t kBinadeUnits = uint64_t{1} << 53;  // 2^(e+1) in units of u
  double sum = 0.0;
  if (count <= kShortCount) {
    for (size_t i = 0; i < count; ++i) sum += step;
    return sum;
  }
  while (count > 0) {
    sum += step;  // a single addition: it may cross into the next binade
    --count;
    // The sum with its mantissa cleared is 2^e.
    const double binade_start = std::bit_cast<double>(std::bit_cast<uint64_t>(sum) & kExponentBits);
    const double unit = binade_start * 0x1p-52;
    const double units = step / unit;  // exact: a power-of-two scaling, below 2^53
    const uint64_t whole = static_cast<uint64_t>(units);
    const double fraction = units - static_cast<double>(whole);  // exact
    if (fraction == 0.5) continue;
    const uint64_t increment = whole + (fraction > 0.5 ? 1 : 0);
    if (increment == 0) break;  // each further addition rounds back to the sum
    const uint64_t position = static_cast<uint64_t>(sum / unit);
    const uint64_t units_up = whole + (fraction > 0.0 ? 1 : 0);
    // Each addition of the run starts below 2^53 - 1 - units_up units, so
    // its exact result lies inside the binade and rounds at unit u.
    if (position + units_up + 1 >= kBinadeUnits) continue;
    const uint64_t run = std::min<uint64_t>((kBinadeUnits - 1 - position - units_up) / increment,
                                            count);
    sum = static_cast<double>(position + run * increment) * unit;
    count -= run;
  }
  return sum;
}

// Each occurrence adds 1/n to its letter's share, one addition at a time
// (repeated_sum), as the statistic has always computed it; the letters'
// terms are added as the host's sum() adds them.
double chi_squared_of_counts(const LetterCounts& counts) {
  size_t letters = 0;
  for (size_t count : counts) letters += count;
  if (letters == 0) return std::numeric_limits<double>::infinity();
  const double step = 1.0 / static_cast<double>(letters);
  FloatSum distance;
  for (const LetterFrequency& expected : kEnglishFreq) {
    const double share = repeated_sum(step, counts[expected.letter - 'a']);
    const double deviation = share - expected.share;
    distance.add(deviation * deviation / expected.share);
  }
  return distance.value();
}

char32_t rot13(char32_t c) {
  if (is_ascii_lower(c)) return U'a' + (c - U'a' + 13) % 26;
  if (is_ascii_upper(c)) return U'A' + (c - U'A' + 13) % 26;
  return c;
}

}  // namespace

// Setting bit 5 folds "A"-"Z" onto "a"-"z" and moves no other code point
// there. Every character lands in a slot, others in a last one, so that
// letters mixed with digits or signs cost no mispredicted branch.
LetterCounts ascii_letter_counts(TextView text) {
  std::array<size_t, 27> slots{};
  for (char32_t c : text) {
    const char32_t offset = (c | 0x20) - U'a';
    ++slots[offset < 26 ? offset : 26];
  }
  LetterCounts counts;
  std::copy_n(slots.begin(), 26, counts.begin());
  return counts;
}

// Each ASCII letter lowers to one ASCII letter and other characters add
// letters or none, so a text with enough ASCII letters passes without the
// mapping.
bool enough_ascii_letters(const LetterCounts& counts) {
  size_t ascii_letters = 0;
  for (size_t count : counts) ascii_letters += count;
  return ascii_letters >= kMinLetters;
}

bool enough_letters(TextView lowered) {
  return static_cast<size_t>(std::count_if(lowered.begin(), lowered.end(), is_alpha)) >= kMinLetters;
}

std::span<const LetterFrequency> english_letter_frequencies() { return kEnglishFreq; }

double chi_squared_english(TextView text) { return chi_squared_of_counts(ascii_letter_counts(text)); }

std::optional<Finding> find_rot13(TextView text, const LetterCounts& counts, double min_confidence) {
  const double text_distance = chi_squared_of_counts(counts);
  const double rotated_distance = chi_squared_of_counts(rotated(counts));
  if (rotated_distance >= text_distance || text_distance == 0.0) return std::nullopt;
  const double improvement = (text_distance - rotated_distance) / text_distance;
  if (improvement < kMinImprovement) return std::nullopt;

  Text transform(text);
  std::transform(transform.begin(), transform.end(), transform.begin(), rot13);
  const size_t hits = count_threat_vocab_hits(transform);
  if (hits == 0) return std::nullopt;

  const double bonus = std::min(static_cast<double>(hits) * kBonusPerHit, kBonusCap);
  const double confidence =
      std::min(kConfidenceBase + improvement * kConfidencePerImprovement + bonus, kConfidenceCap);
  if (confidence < min_confidence) return std::nullopt;

  return Finding{"rot13_evasion",
                 round_to(confidence, 4),
                 Span{0, std::min(text.size(), kOriginalTextLimit)},
                 std::move(transform),
                 text_fingerprint(text),
                 "ltr",
                 {{"chi_squared_original", round_to(text_distance, 2)},
                  {"chi_squared_rotated", round_to(rotated_distance, 2)},
                  {"improvement", round_to(improvement, 3)},
                  {"threat_vocab_hits", hits}}};
}

}  // namespace vq::obfuscation
