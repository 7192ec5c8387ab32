#include "_engine/analyzers/obfuscation_scanner/candidate_patterns.h"

#include <optional>

namespace vq::obfuscation {

namespace {

constexpr AsciiSet kHexDigits("0123456789abcdefABCDEF");
constexpr AsciiSet kStandardAlphabet(kAsciiLettersAndDigits, "+/");
constexpr AsciiSet kUrlSafeAlphabet(kAsciiLettersAndDigits, "-_");

bool is_hex_digit(char32_t c) { return kHexDigits.contains(c); }

bool is_binary_digit(char32_t c) { return c == U'0' || c == U'1'; }

bool is_morse_symbol(char32_t c) { return c == U'.' || c == U'-'; }

template <typename Predicate>
size_t run_length(TextView text, size_t from, Predicate accepts) {
  size_t end = from;
  while (end < text.size() && accepts(text[end])) ++end;
  return end - from;
}

size_t blank_run(TextView text, size_t from) { return run_length(text, from, is_space); }

bool all_of(TextView text, size_t from, size_t count, bool (*accepts)(char32_t)) {
  if (from > text.size() || text.size() - from < count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!accepts(text[i])) return false;
  }
  return true;
}

// finditer for a pattern decided position by position: try every start
// that holds `first` (any start when it is 0), and after a match go on at
// its end. `match_at(text, start)` gives the end of the match that starts
// there, or nullopt when none does.
template <typename MatchAt>
std::vector<Span> scan_starts(TextView text, MatchAt match_at, char32_t first = 0) {
  std::vector<Span> spans;
  size_t start = first == 0 ? 0 : text.find(first);
  while (start < text.size()) {
    if (const std::optional<size_t> end = match_at(text, start)) {
      spans.push_back({start, *end});
      start = *end;
    } else {
      ++start;
    }
    if (first != 0) start = text.find(first, start);
  }
  return spans;
}

// A run of at least `min_units` back-to-back units: every unit is tried
// greedily, and a unit that stops short ends the run.
template <size_t (*UnitAt)(TextView, size_t), size_t MinUnits>
std::optional<size_t> unit_run_at(TextView text, size_t start) {
  size_t end = start;
  size_t units = 0;
  while (const size_t length = UnitAt(text, end)) {
    end += length;
    ++units;
  }
  if (units < MinUnits) return std::nullopt;
  return end;
}

// "<prefix>" then exactly `digits` hex digits.
template <char32_t First, char32_t Second, size_t Digits>
size_t fixed_escape_at(TextView text, size_t at) {
  if (text.size() - at < 2 + Digits || text[at] != First || text[at + 1] != Second) return 0;
  return all_of(text, at + 2, Digits, is_hex_digit) ? 2 + Digits : 0;
}

size_t percent_escape_at(TextView text, size_t at) {
  if (text.size() - at < 3 || text[at] != U'%') return 0;
  return all_of(text, at + 1, 2, is_hex_digit) ? 3 : 0;
}

// "&#x" hex digits ";": the digits are greedy and only ";" may follow them.
size_t hex_reference_at(TextView text, size_t at) {
  if (text.size() - at < 3 || text[at] != U'&' || text[at + 1] != U'#' || text[at + 2] != U'x') {
    return 0;
  }
  const size_t digits = run_length(text, at + 3, is_hex_digit);
  const size_t semicolon = at + 3 + digits;
  if (digits == 0 || semicolon >= text.size() || text[semicolon] != U';') return 0;
  return 3 + digits + 1;
}

// "&#" two to five decimal digits ";": a sixth digit stands where ";" must.
size_t decimal_reference_at(TextView text, size_t at) {
  if (text.size() - at < 2 || text[at] != U'&' || text[at + 1] != U'#') return 0;
  size_t digits = 0;
  while (digits < 5 && at + 2 + digits < text.size() && is_ascii_digit(text[at + 2 + digits])) {
    ++digits;
  }
  const size_t semicolon = at + 2 + digits;
  if (digits < 2 || semicolon >= text.size() || text[semicolon] != U';') return 0;
  return 2 + digits + 1;
}

// "0x" two hex digits, an optional "," and any white space.
size_t c_hex_unit_at(TextView text, size_t at) {
  if (text.size() - at < 4 || text[at] != U'0' || text[at + 1] != U'x' ||
      !all_of(text, at + 2, 2, is_hex_digit)) {
    return 0;
  }
  size_t end = at + 4;
  if (end < text.size() && text[end] == U',') ++end;
  return end + blank_run(text, end) - at;
}

// Pairs each followed by one white-space character, m of them from the
// start. With m >= 4 a pair at the end of them closed by a word boundary
// ends the match; failing that, the m-th pair (closed by its white space)
// does when m >= 5.
std::optional<size_t> space_hex_at(TextView text, size_t start) {
  if (start > 0 && is_word(text[start - 1])) return std::nullopt;
  size_t pairs = 0;
  size_t at = start;
  while (all_of(text, at, 2, is_hex_digit) && at + 2 < text.size() && is_space(text[at + 2])) {
    ++pairs;
    at += 3;
  }
  if (pairs >= 4 && all_of(text, at, 2, is_hex_digit) &&
      (at + 2 == text.size() || !is_word(text[at + 2]))) {
    return at + 2;
  }
  if (pairs >= 5) return at - 1;
  return std::nullopt;
}

std::optional<size_t> binary_groups_at(TextView text, size_t start) {
  if (!all_of(text, start, 8, is_binary_digit)) return std::nullopt;
  size_t end = start + 8;
  size_t more_groups = 0;
  while (true) {
    const size_t blanks = blank_run(text, end);
    if (blanks == 0 || !all_of(text, end + blanks, 8, is_binary_digit)) break;
    end += blanks + 8;
    ++more_groups;
  }
  if (more_groups < 3) return std::nullopt;
  return end;
}

}  // namespace

std::vector<TextView> split_on_blanks(TextView text) {
  std::vector<TextView> pieces;
  size_t at = blank_run(text, 0);
  while (at < text.size()) {
    const size_t length = run_length(text, at, [](char32_t c) { return !is_space(c); });
    pieces.push_back(text.substr(at, length));
    at += length;
    at += blank_run(text, at);
  }
  return pieces;
}

// Only the start of a maximal alphabet run passes the look-behind, and the
// run is taken whole; then up to two "=" and no alphabet character or
// further "=" after them. Fewer "=" leave a "=" next, and a shorter run an
// alphabet character, so nothing else can match from that start.
bool in_alphabet(char32_t c, Base64Alphabet alphabet) {
  return (alphabet == Base64Alphabet::kStandard ? kStandardAlphabet : kUrlSafeAlphabet).contains(c);
}

std::vector<Span> find_base64_candidates(TextView text, Base64Alphabet alphabet) {
  std::vector<Span> spans;
  size_t at = 0;
  while (at < text.size()) {
    if (!in_alphabet(text[at], alphabet)) {
      ++at;
      continue;
    }
    const size_t run_end =
        at + run_length(text, at, [alphabet](char32_t c) { return in_alphabet(c, alphabet); });
    const size_t equals = run_length(text, run_end, [](char32_t c) { return c == U'='; });
    const size_t end = run_end + equals;
    const bool closed = equals <= 2 && (end == text.size() || !in_alphabet(text[end], alphabet));
    if (run_end - at >= 20 && closed) {
      spans.push_back({at, end});
    }
    at = run_end;
  }
  return spans;
}

std::vector<Span> find_python_hex(TextView text) {
  return scan_starts(text, unit_run_at<fixed_escape_at<U'\\', U'x', 2>, 4>, U'\\');
}

std::vector<Span> find_space_hex(TextView text) { return scan_starts(text, space_hex_at); }

std::vector<Span> find_c_hex(TextView text) {
  return scan_starts(text, unit_run_at<c_hex_unit_at, 4>, U'0');
}

std::vector<Span> find_binary_groups(TextView text) {
  return scan_starts(text, binary_groups_at);
}

std::vector<Span> find_percent_escapes(TextView text) {
  return scan_starts(text, unit_run_at<percent_escape_at, 5>, U'%');
}

std::vector<Span> find_short_escapes(TextView text) {
  return scan_starts(text, unit_run_at<fixed_escape_at<U'\\', U'u', 4>, 3>, U'\\');
}

std::vector<Span> find_long_escapes(TextView text) {
  return scan_starts(text, unit_run_at<fixed_escape_at<U'\\', U'U', 8>, 2>, U'\\');
}

std::vector<Span> find_hex_references(TextView text) {
  return scan_starts(text, unit_run_at<hex_reference_at, 3>, U'&');
}

std::vector<Span> find_decimal_references(TextView text) {
  return scan_starts(text, unit_run_at<decimal_reference_at, 3>, U'&');
}

// Each symbol may be its own repetition, so a start at a symbol matches when
// the symbols reachable across white space number at least `min_symbols`;
// the match takes them all and the white space after the last.
std::vector<Span> find_morse_stretches(TextView text, size_t min_symbols) {
  std::vector<Span> spans;
  size_t start = 0;
  while (start < text.size()) {
    if (!is_morse_symbol(text[start])) {
      ++start;
      continue;
    }
    size_t end = start + 1;
    size_t symbols = 1;
    while (true) {
      const size_t next = end + blank_run(text, end);
      if (next >= text.size() || !is_morse_symbol(text[next])) break;
      end = next + 1;
      ++symbols;
    }
    // A later symbol of the stretch reaches fewer symbols still.
    if (symbols >= min_symbols) {
      end += blank_run(text, end);
      spans.push_back({start, end});
    }
    start = end;
  }
  return spans;
}

}  // namespace vq::obfuscation
