// Morse code detector.
//
// Candidates are stretches of "." and "-" with white space between them that
// hold at least ten symbols. The scorer splits a candidate into words (at
// "/" and at runs of two or more blanks) and tokens (at single blanks); the
// share of tokens that are known codes scores it, and the best-scoring
// candidate is reported.
//
// The scorer's two steps are the host's
//   re.sub(r"\s+/\s+", "/", candidate)   then   re.split(r"/|\s{2,}", ...)
// done in plain C++: a " / " join can only start where a blank run starts
// (a match from inside a run ends where the one from its start would), and
// the run must end at the "/"; a split falls at every "/" and at every run
// of two or more blanks, taken whole.
//
// Cost: linear in the text. The candidate pattern, ten or more repetitions
// of one to eight symbols each followed by optional blanks, would let a
// backtracking matcher try hundreds of ways of cutting a symbol run into
// repetitions and re-walk every blank run between them each time; its
// matches are the stretches of candidate_patterns.h, found in one pass.
// Trying the join at every blank of a long run and walking to its end each
// time would cost quadratic time; a run is walked once.

#include "_engine/analyzers/obfuscation_scanner/detector_morse.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"
#include "common/numbers.h"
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

size_t blank_run_end(TextView text, size_t from) {
  while (from < text.size() && is_space(text[from])) ++from;
  return from;
}

// Every blank run that ends at a "/" followed by blanks becomes, with that
// "/" and those blanks, one "/".
Text joined_at_slashes(TextView text) {
  Text joined;
  joined.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    if (!is_space(text[at])) {
      joined.push_back(text[at++]);
      continue;
    }
    const size_t run_end = blank_run_end(text, at);
    const size_t after_slash = run_end + 1;
    if (run_end < text.size() && text[run_end] == U'/' && after_slash < text.size() &&
        is_space(text[after_slash])) {
      joined.push_back(U'/');
      at = blank_run_end(text, after_slash);
    } else {
      joined.append(text.substr(at, run_end - at));
      at = run_end;
    }
  }
  return joined;
}

// The pieces between the splits at "/" and at runs of two or more blanks,
// empty ones included.
std::vector<TextView> words_of(TextView text) {
  std::vector<TextView> words;
  size_t word_start = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t split_end = at;
    if (text[at] == U'/') {
      split_end = at + 1;
    } else if (is_space(text[at])) {
      const size_t run_end = blank_run_end(text, at);
      if (run_end - at >= 2) split_end = run_end;
    }
    if (split_end == at) {
      ++at;
      continue;
    }
    words.push_back(text.substr(word_start, at - word_start));
    word_start = at = split_end;
  }
  words.push_back(text.substr(word_start));
  return words;
}

std::optional<std::string_view> decode_token(TextView token) {
  const std::optional<size_t> slot = code_slot(token);
  if (!slot || kCodeSlotsTable[*slot].empty()) return std::nullopt;
  return kCodeSlotsTable[*slot];
}

struct BestMorse {
  TextView candidate;  // inside the text under scan
  std::string decoded;
  double score = 0.0;
};

}  // namespace

std::span<const MorseCode> morse_table() { return kMorseTable; }

MorseScore score_and_decode_morse(TextView text) {
  const Text joined = joined_at_slashes(text);
  size_t total = 0;
  size_t valid = 0;
  std::string decoded;
  for (TextView word : words_of(joined)) {
    std::string letters;
    for (TextView token : split_on_blanks(word)) {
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

std::optional<Finding> find_morse(TextView text, double min_confidence) {
  std::optional<BestMorse> best;
  for (const Span& span : find_morse_stretches(text, kMinMorseTokens)) {
    const TextView candidate = strip(text.substr(span.start, span.size()));
    MorseScore scored = score_and_decode_morse(candidate);
    const double best_score = best ? best->score : 0.0;
    if (scored.score > best_score && !scored.decoded.empty()) {
      best = BestMorse{candidate, std::move(scored.decoded), scored.score};
    }
  }
  if (!best || best->score < min_confidence) return std::nullopt;
  const size_t start = static_cast<size_t>(best->candidate.data() - text.data());
  return Finding{"morse_code",
                 round_to(best->score, 4),
                 Span{start, start + best->candidate.size()},
                 Text(best->decoded.begin(), best->decoded.end()),
                 text_fingerprint(best->candidate),
                 "ltr",
                 {{"morse_score", best->score}}};
}

}  // namespace vq::obfuscation
