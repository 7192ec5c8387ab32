// Morse code detector.
//
// Candidates are stretches of "." and "-" with white space between them that
// hold at least ten symbols. The scorer splits a candidate into words (at
// "/" and at runs of two or more blanks) and tokens (at single blanks); the
// share of tokens that are known codes scores it, and the best-scoring
// candidate is reported.
//
// Cost: linear in the text. The candidate pattern, ten or more repetitions
// of one to eight symbols each followed by optional blanks, would let a
// backtracking matcher try hundreds of ways of cutting a symbol run into
// repetitions and re-walk every blank run between them each time; its
// matches are the stretches of candidate_patterns.h, found in one pass. The
// " / " join of the scorer starts only where a blank run starts: a match
// from inside a run ends where the one from its start would, and trying
// every blank of a long run and walking to its end each time costs
// quadratic time.

#include "_engine/analyzers/obfuscation_scanner/detector_morse.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/host_cache.h"
#include "common/numbers.h"
#include "common/regex.h"
#include "common/sha256.h"

namespace vq::obfuscation {

namespace {

constexpr double kMinDecodedShare = 0.5;
constexpr double kScoreBase = 0.55;
constexpr double kScorePerShare = 0.38;
constexpr double kScoreCap = 0.93;

// In reading order: letters, digits, punctuation, and the one prosign that
// stands for a whole word.
constexpr MorseCode kMorseTable[] = {
    {".-", "A"},        {"-...", "B"},      {"-.-.", "C"},     {"-..", "D"},
    {".", "E"},         {"..-.", "F"},      {"--.", "G"},      {"....", "H"},
    {"..", "I"},        {".---", "J"},      {"-.-", "K"},      {".-..", "L"},
    {"--", "M"},        {"-.", "N"},        {"---", "O"},      {".--.", "P"},
    {"--.-", "Q"},      {".-.", "R"},       {"...", "S"},      {"-", "T"},
    {"..-", "U"},       {"...-", "V"},      {".--", "W"},      {"-..-", "X"},
    {"-.--", "Y"},      {"--..", "Z"},      {"-----", "0"},    {".----", "1"},
    {"..---", "2"},     {"...--", "3"},     {"....-", "4"},    {".....", "5"},
    {"-....", "6"},     {"--...", "7"},     {"---..", "8"},    {"----.", "9"},
    {".-.-.-", "."},    {"--..--", ","},    {"..--..", "?"},   {".----.", "'"},
    {"-.-.--", "!"},    {"-..-.", "/"},     {"-.--.", "("},    {"-.--.-", ")"},
    {".-...", "&"},     {"---...", ":"},    {"-.-.-.", ";"},   {"-...-", "="},
    {".-.-.", "+"},     {"-....-", "-"},    {"..--.-", "_"},   {".-..-.", "\""},
    {"...-..-", "$"},   {".--.-.", "@"},    {"...---...", "SOS"},
};

// A code of n symbols is the number with a leading 1 bit followed by one bit
// per symbol (dash = 1), so every code of up to nine symbols has its own
// slot below 2^10 and a token is looked up in one step.
constexpr size_t kLongestCode = 9;
constexpr size_t kCodeSlots = size_t{1} << (kLongestCode + 1);

template <typename Symbols>
constexpr std::optional<size_t> code_slot(const Symbols& symbols) {
  if (symbols.size() > kLongestCode) return std::nullopt;
  size_t slot = 1;
  for (auto symbol : symbols) {
    if (symbol != '.' && symbol != '-') return std::nullopt;
    slot = (slot << 1) | (symbol == '-' ? 1 : 0);
  }
  return slot;
}

constexpr std::array<std::string_view, kCodeSlots> build_code_slots() {
  std::array<std::string_view, kCodeSlots> slots{};
  for (const MorseCode& entry : kMorseTable) slots[*code_slot(entry.code)] = entry.text;
  return slots;
}

constexpr std::array<std::string_view, kCodeSlots> kCodeSlotsTable = build_code_slots();

HostOnce<Regex> slash_join_cache;
HostCache split_words_cache;

const Regex& slash_join() {
  return slash_join_cache.get([] { return Regex(R"((?<!\s)\s+/\s+)"); });
}

nb::handle split_words() {
  return split_words_cache.get([] { return Regex(R"(/|\s{2,})").pattern().attr("split"); });
}

std::optional<std::string_view> decode_token(TextView token) {
  const std::optional<size_t> slot = code_slot(token);
  if (!slot || kCodeSlotsTable[*slot].empty()) return std::nullopt;
  return kCodeSlotsTable[*slot];
}

struct BestMorse {
  nb::str candidate;
  TextView candidate_points;  // inside the text under scan
  std::string decoded;
  double score = 0.0;
};

}  // namespace

std::span<const MorseCode> morse_table() { return kMorseTable; }

MorseScore score_and_decode_morse(nb::handle text) {
  nb::str joined = slash_join().sub(nb::str("/"), text);
  size_t total = 0;
  size_t valid = 0;
  std::string decoded;
  for (nb::handle word : split_words()(joined)) {
    const Text word_points = to_text(word);
    std::string letters;
    for (TextView token : split_on_blanks(word_points)) {
      ++total;
      if (std::optional<std::string_view> text = decode_token(token)) {
        ++valid;
        letters += *text;
      }
    }
    if (letters.empty()) continue;
    if (!decoded.empty()) decoded += ' ';
    decoded += letters;
  }
  if (total < static_cast<size_t>(kMinMorseTokens)) return {};
  const double share = static_cast<double>(valid) / static_cast<double>(total);
  if (share < kMinDecodedShare || decoded.empty()) return {};
  return {std::min(share * kScorePerShare + kScoreBase, kScoreCap), std::move(decoded)};
}

nb::object detect_morse(const ObfuscationScanner& scanner, const ScanInput& input) {
  std::optional<BestMorse> best;
  const std::vector<Span> spans =
      unlocked_if_long(input.text.size(), [&] { return find_morse_stretches(input.text, kMinMorseTokens); });
  for (const Span& span : spans) {
    const TextView match = input.text.substr(static_cast<size_t>(span.start),
                                             static_cast<size_t>(span.end - span.start));
    const TextView trimmed = strip(match);
    nb::str candidate = from_text(trimmed);
    MorseScore scored = score_and_decode_morse(candidate);
    const double best_score = best ? best->score : 0.0;
    if (scored.score > best_score && !scored.decoded.empty()) {
      best = BestMorse{candidate, trimmed, std::move(scored.decoded), scored.score};
    }
  }
  if (!best || best->score < scanner.min_confidence) return nb::none();
  nb::dict metadata;
  metadata["morse_score"] = best->score;
  return make_match("morse_code", round_to(best->score, 4), best->candidate,
                    from_ascii(best->decoded),
                    nb::str(text_fingerprint(best->candidate_points).c_str()), "ltr", metadata);
}

}  // namespace vq::obfuscation
