// How a pattern's literals are derived: a recursive-descent parser over the
// host `re` syntax computes, for every sub-pattern, three facts:
//   exact    the whole set of strings it can match, when that set is finite
//            and small (a literal, a small class, an alternation of such);
//   factors  literal sets such that every match contains a literal of each;
//   leading  strings such that every match begins with one of them, each
//            marked whole (the match is that string) or not.
// A sequence joins runs of adjacent exact pieces into products (longer
// literals); it begins with its first piece's leading strings, the whole
// ones extended by what the next piece begins with, and so on. An
// alternation unions one set per branch; a repeat with a minimum of one
// keeps its body's facts. How every match opens is read the same way: a
// sequence opens as its first item, an alternation as all of its branches.
// Anything the parser does not know ends the derivation (Unsupported), and
// the pattern then always runs.
#include "common/pattern_literals.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/case_classes.h"
#include "common/regex_flags.h"
#include "common/unicode.h"

namespace vq {

namespace {

constexpr size_t kMaxExactStrings = 64;   // an exact language larger than this is dropped
constexpr size_t kMaxClassMembers = 16;   // a larger class counts as "anything"
constexpr size_t kMaxLiteralLength = 64;
constexpr unsigned long kUnbounded = ~0UL;
// The reader recurses once per group: deeper nesting than this is left
// unread, so that no pattern can exhaust the stack.
constexpr size_t kMaxGroupDepth = 256;

struct Unsupported {};

// Strings that every match begins with: `whole` ones are a whole match,
// `partial` ones only its beginning.
struct Beginnings {
  LiteralSet whole;
  LiteralSet partial;
};

// How every match of a sub-pattern opens: where the host's Unicode `\b`
// holds, and with one character that the host matches as itself alone
// (its search skips ahead to the character of such a first item, or to
// those of all branches, without trying a match at each position).
struct Opening {
  bool at_word_boundary = false;
  bool plain_character = false;
};

struct Facts {
  std::optional<LiteralSet> exact;
  std::vector<LiteralSet> factors;
  std::optional<Beginnings> leading;  // read only where `exact` is unknown
  Opening opening;
};

Facts anything() { return Facts{}; }
Facts one_of(const LiteralSet& strings) { return Facts{.exact = strings}; }
Facts zero_width() { return one_of(LiteralSet{Text()}); }
Facts character(char32_t c) { return one_of(LiteralSet{Text(1, c)}); }

bool usable(const LiteralSet& set) { return !set.empty() && !set.contains(Text()); }

// What every match of the sub-pattern begins with: its whole language when
// that is known, else its leading strings, else nothing.
std::optional<Beginnings> beginnings(const Facts& facts) {
  if (facts.exact) return Beginnings{.whole = *facts.exact};
  return facts.leading;
}

std::optional<LiteralSet> product(const LiteralSet& heads, const LiteralSet& tails) {
  if (heads.size() * tails.size() > kMaxExactStrings) return std::nullopt;
  LiteralSet joined;
  for (const Text& head : heads) {
    for (const Text& tail : tails) {
      if (head.size() + tail.size() > kMaxLiteralLength) return std::nullopt;
      joined.insert(head + tail);
    }
  }
  return joined;
}

// Longer shortest literal first (rarer in text), then fewer literals.
bool better(const LiteralSet& a, const LiteralSet& b) {
  auto shortest = [](const LiteralSet& set) {
    size_t least = kMaxLiteralLength + 1;
    for (const Text& literal : set) least = std::min(least, literal.size());
    return least;
  };
  if (shortest(a) != shortest(b)) return shortest(a) > shortest(b);
  return a.size() < b.size();
}

std::optional<LiteralSet> best_set(const Facts& facts) {
  std::optional<LiteralSet> best;
  auto consider = [&](const LiteralSet& set) {
    if (usable(set) && (!best || better(set, *best))) best = set;
  };
  for (const LiteralSet& set : facts.factors) consider(set);
  if (facts.exact) consider(*facts.exact);
  return best;
}

// Every match of the sequence begins with a whole beginning of its first
// item followed by a match of the rest, or with a partial one: the whole
// ones are extended item by item (zero-width items join as the empty
// string) while they last and the products stay small. Nothing when a
// match may begin with anything.
std::optional<Beginnings> leading_of_sequence(const std::vector<Facts>& items) {
  Beginnings head{.whole = {Text()}};
  for (const Facts& item : items) {
    if (head.whole.empty()) break;
    const std::optional<Beginnings> next = beginnings(item);
    std::optional<LiteralSet> whole = next ? product(head.whole, next->whole) : std::nullopt;
    std::optional<LiteralSet> partial = next ? product(head.whole, next->partial) : std::nullopt;
    if (!whole || !partial || head.partial.size() + whole->size() + partial->size() > kMaxExactStrings) {
      head.partial.merge(head.whole);
      break;
    }
    head.whole = std::move(*whole);
    head.partial.merge(*partial);
  }
  if (head.partial.contains(Text())) return std::nullopt;
  return head;
}

Facts sequence_of(const std::vector<Facts>& items) {
  Facts joined;
  std::optional<LiteralSet> whole = LiteralSet{Text()};
  for (const Facts& item : items) {
    if (whole) whole = item.exact ? product(*whole, *item.exact) : std::nullopt;
  }
  joined.exact = whole;

  std::optional<LiteralSet> run;
  auto close_run = [&] {
    if (run && usable(*run)) joined.factors.push_back(*run);
    run.reset();
  };
  for (const Facts& item : items) {
    if (!item.exact) {
      close_run();
      joined.factors.insert(joined.factors.end(), item.factors.begin(), item.factors.end());
      continue;
    }
    if (run) {
      if (std::optional<LiteralSet> longer = product(*run, *item.exact)) {
        run = std::move(longer);
        continue;
      }
      close_run();
    }
    run = item.exact;
  }
  close_run();
  joined.leading = leading_of_sequence(items);
  if (!items.empty()) joined.opening = items.front().opening;
  return joined;
}

Facts alternatives_of(const std::vector<Facts>& branches) {
  Facts joined;
  joined.opening = {
      .at_word_boundary = std::all_of(branches.begin(), branches.end(),
                                      [](const Facts& branch) { return branch.opening.at_word_boundary; }),
      .plain_character = std::all_of(branches.begin(), branches.end(),
                                     [](const Facts& branch) { return branch.opening.plain_character; }),
  };
  LiteralSet all;
  bool finite = true;
  for (const Facts& branch : branches) {
    if (!branch.exact) {
      finite = false;
      break;
    }
    all.insert(branch.exact->begin(), branch.exact->end());
  }
  if (finite && all.size() <= kMaxExactStrings) joined.exact = all;

  joined.leading = Beginnings{};
  for (const Facts& branch : branches) {
    const std::optional<Beginnings> begins = beginnings(branch);
    if (!begins) {
      joined.leading.reset();
      break;
    }
    joined.leading->whole.insert(begins->whole.begin(), begins->whole.end());
    joined.leading->partial.insert(begins->partial.begin(), begins->partial.end());
  }

  LiteralSet any_branch;
  for (const Facts& branch : branches) {
    const std::optional<LiteralSet> best = best_set(branch);
    if (!best) return joined;
    any_branch.insert(best->begin(), best->end());
  }
  joined.factors.push_back(any_branch);
  return joined;
}

// Whether every string of `set` is one white space character: a run of
// those, however long, is one white space symbol to the automaton.
bool single_spaces(const LiteralSet& set) {
  return !set.empty() && std::all_of(set.begin(), set.end(), [](const Text& literal) {
    return literal.size() == 1 && case_classes().is_space(literal[0]);
  });
}

Facts repeated_language(const Facts& body, unsigned long least, unsigned long most) {
  if (least == 1 && most == 1) return body;
  Facts out;
  if (most > 0 && body.exact && single_spaces(*body.exact)) {
    out.exact = LiteralSet{Text(1, kAnySpace)};
    if (least == 0) out.exact->insert(Text());
    return out;
  }
  if (least == 0 && most == 0) return zero_width();
  if (least == 0 && most == 1 && body.exact) {
    out.exact = *body.exact;
    out.exact->insert(Text());
    return out;
  }
  if (least > 0) {
    out.factors = body.factors;
    if (body.exact && usable(*body.exact)) out.factors.push_back(*body.exact);
  }
  // A match is empty (when the minimum is zero) or begins with the body's
  // beginnings, which a second round may extend.
  if (const std::optional<Beginnings> body_begins = beginnings(body)) {
    out.leading = Beginnings{.partial = body_begins->partial};
    out.leading->partial.insert(body_begins->whole.begin(), body_begins->whole.end());
    if (least == 0) out.leading->whole.insert(Text());
  }
  return out;
}

// The host's search looks for no opening character inside a repeat, even
// `a{1}`.
Facts repeated(const Facts& body, unsigned long least, unsigned long most) {
  Facts out = repeated_language(body, least, most);
  out.opening = {.at_word_boundary = least > 0 && body.opening.at_word_boundary};
  return out;
}

// A recursive-descent reader of the host `re` syntax, computing Facts.
class PatternReader {
 public:
  PatternReader(TextView source, int flags)
      : source_(source),
        scope_{.ignore_case = (flags & kIgnoreCase) != 0,
               .unicode_word_boundary = (flags & (kAscii | kLocale)) == 0} {}

  Facts read() {
    Facts facts = alternation();
    if (!at_end()) throw Unsupported{};
    return facts;
  }

 private:
  bool at_end() const { return position_ >= source_.size(); }
  char32_t peek() const { return source_[position_]; }
  char32_t take() {
    if (at_end()) throw Unsupported{};
    return source_[position_++];
  }
  bool take_if(char32_t c) {
    if (at_end() || peek() != c) return false;
    ++position_;
    return true;
  }

  Facts alternation() {
    std::vector<Facts> branches{sequence()};
    while (take_if(U'|')) branches.push_back(sequence());
    return branches.size() == 1 ? branches.front() : alternatives_of(branches);
  }

  Facts sequence() {
    std::vector<Facts> items;
    while (!at_end() && peek() != U'|' && peek() != U')') items.push_back(quantified(atom()));
    return sequence_of(items);
  }

  // `{m}`, `{m,}`, `{,n}`, `{m,n}` at the current position, as the host
  // reads them; anything else (`{}` included) leaves `{` a literal.
  std::optional<std::pair<unsigned long, unsigned long>> counted_repeat() {
    if (at_end() || peek() != U'{') return std::nullopt;
    size_t at = position_ + 1;
    auto digits = [&] {
      std::optional<unsigned long> value;
      while (at < source_.size() && is_ascii_digit(source_[at])) {
        value = value.value_or(0) * 10 + (source_[at++] - U'0');
        if (*value > 1'000'000'000UL) throw Unsupported{};
      }
      return value;
    };
    if (at < source_.size() && source_[at] == U'}') return std::nullopt;
    const std::optional<unsigned long> least = digits();
    std::optional<unsigned long> most = least;
    if (at < source_.size() && source_[at] == U',') {
      ++at;
      most = digits();
      if (!most) most = kUnbounded;
    }
    if (at >= source_.size() || source_[at] != U'}') return std::nullopt;
    position_ = at + 1;
    return std::make_pair(least.value_or(0), *most);
  }

  Facts quantified(Facts atom_facts) {
    if (at_end()) return atom_facts;
    std::optional<std::pair<unsigned long, unsigned long>> bounds;
    if (take_if(U'*')) {
      bounds = {0, kUnbounded};
    } else if (take_if(U'+')) {
      bounds = {1, kUnbounded};
    } else if (take_if(U'?')) {
      bounds = {0, 1};
    } else {
      bounds = counted_repeat();
    }
    if (!bounds) return atom_facts;
    if (!take_if(U'?')) take_if(U'+');  // lazy or possessive: same matches
    if (!at_end() && (peek() == U'*' || peek() == U'+' || peek() == U'?')) throw Unsupported{};
    if (counted_repeat()) throw Unsupported{};
    return repeated(atom_facts, bounds->first, bounds->second);
  }

  Facts atom() {
    const char32_t c = peek();
    switch (c) {
      case U'(': {
        ++position_;
        if (++depth_ > kMaxGroupDepth) throw Unsupported{};
        Facts inner = group();
        --depth_;
        return inner;
      }
      case U'[':
        ++position_;
        return character_class();
      case U'.':
        ++position_;
        return anything();
      case U'^':
      case U'$':
        ++position_;
        return zero_width();
      case U'\\':
        ++position_;
        return escape();
      case U'*':
      case U'+':
      case U'?':
        throw Unsupported{};
      case U'{':
        if (counted_repeat()) throw Unsupported{};
        ++position_;
        return literal(c);
      default:
        ++position_;
        return literal(c);
    }
  }

  Facts literal(char32_t c) const {
    Facts facts = character(c);
    facts.opening.plain_character =
        !scope_.ignore_case || (simple_lower(c) == c && simple_upper(c) == c);
    return facts;
  }

  Facts group() {
    if (!take_if(U'?')) return closed(alternation());
    const char32_t kind = take();
    if (kind == U':') return closed(alternation());
    if (kind == U'>') {
      // The host's search looks for no opening character inside an atomic group.
      Facts inner = closed(alternation());
      inner.opening.plain_character = false;
      return inner;
    }
    if (kind == U'=' || kind == U'!') {
      closed(alternation());
      return zero_width();
    }
    if (kind == U'<' && (take_if(U'=') || take_if(U'!'))) {
      closed(alternation());
      return zero_width();
    }
    if (kind == U'P' && take_if(U'<')) {
      while (take() != U'>') {
      }
      return closed(alternation());
    }
    if (const std::optional<Scope> inner = scoped_flags(kind)) {
      const Scope outer = std::exchange(scope_, *inner);
      Facts facts = closed(alternation());
      scope_ = outer;
      return facts;
    }
    throw Unsupported{};  // flags for the whole pattern, named back-references, conditionals, comments
  }

  // The flags in force where the reader is, as far as they change how a
  // match opens.
  struct Scope {
    bool ignore_case = false;
    bool unicode_word_boundary = true;  // `\b` as the prefilter tests it
  };

  // `(?i-s:...)` and the like, read up to its `:` after `(?` and its first
  // character: the scope inside, or nothing when it is no such group. No
  // flag but verbose mode changes which strings a piece matches beyond what
  // the reader already assumes: case is compared loosely, classes such as
  // `\w` match anything, anchors are zero-width.
  std::optional<Scope> scoped_flags(char32_t first) {
    Scope inner = scope_;
    bool removing = false;
    for (char32_t c = first;; c = take()) {
      switch (c) {
        case U':':
          return inner;
        case U'-':
          removing = true;
          break;
        case U'i':
          inner.ignore_case = !removing;
          break;
        case U'a':
        case U'L':
          inner.unicode_word_boundary = false;
          break;
        case U'm':
        case U's':
        case U'u':
          break;
        default:
          return std::nullopt;
      }
    }
  }

  Facts closed(Facts inner) {
    if (!take_if(U')')) throw Unsupported{};
    return inner;
  }

  static char32_t hex_value(TextView digits) {
    char32_t value = 0;
    for (char32_t d : digits) {
      const int digit = hex_digit_value(d);
      if (digit < 0) throw Unsupported{};
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    if (value >= kCodeSpaceEnd) throw Unsupported{};
    return value;
  }

  // The code point of an escape that stands for one character, or nothing
  // for a class escape (`\d`, `\s`, `\w` and their negations).
  std::optional<char32_t> escaped_character(char32_t c) {
    switch (c) {
      case U'n': return U'\n';
      case U't': return U'\t';
      case U'r': return U'\r';
      case U'f': return U'\f';
      case U'v': return U'\v';
      case U'a': return U'\a';
      case U'd': case U'D': case U's': case U'S': case U'w': case U'W':
        return std::nullopt;
      case U'x': case U'u': case U'U': {
        const size_t width = c == U'x' ? 2 : c == U'u' ? 4 : 8;
        if (position_ + width > source_.size()) throw Unsupported{};
        const char32_t value = hex_value(source_.substr(position_, width));
        position_ += width;
        return value;
      }
      default:
        // Digits (back-references, octal), \N{...} and unknown letters.
        if (is_ascii_digit(c) || is_ascii_letter(c)) throw Unsupported{};
        return c;
    }
  }

  Facts escape() {
    const char32_t c = take();
    if (c == U'b') {
      Facts boundary = zero_width();
      boundary.opening.at_word_boundary = scope_.unicode_word_boundary;
      return boundary;
    }
    if (c == U'B' || c == U'A' || c == U'Z') return zero_width();
    if (c == U's') return character(kAnySpace);
    const std::optional<char32_t> single = escaped_character(c);
    return single ? literal(*single) : anything();
  }

  // One member of a class: a code point, or nothing for a class escape.
  std::optional<char32_t> class_member() {
    const char32_t c = take();
    if (c != U'\\') return c;
    const char32_t escaped = take();
    if (escaped == U'b') return U'\b';
    return escaped_character(escaped);
  }

  Facts character_class() {
    const bool negated = take_if(U'^');
    bool wide = negated;
    LiteralSet members;
    bool first = true;
    while (first || peek_class_end() == false) {
      first = false;
      const std::optional<char32_t> low = class_member();
      if (!low) {
        wide = true;
        continue;
      }
      char32_t high = *low;
      if (position_ + 1 < source_.size() && peek() == U'-' && source_[position_ + 1] != U']') {
        ++position_;
        const std::optional<char32_t> end = class_member();
        if (!end || *end < *low) throw Unsupported{};
        high = *end;
      }
      if (wide || high - *low >= kMaxClassMembers) {
        wide = true;
        continue;
      }
      for (char32_t member = *low; member <= high; ++member) members.insert(Text(1, member));
      if (members.size() > kMaxClassMembers) wide = true;
    }
    take();  // the closing ']'
    return wide ? anything() : one_of(members);
  }

  bool peek_class_end() const {
    if (at_end()) throw Unsupported{};
    return peek() == U']';
  }

  TextView source_;
  size_t position_ = 0;
  size_t depth_ = 0;  // groups open at the current position
  Scope scope_;
};

// The set without the literals that begin with another of its literals:
// wherever one of those begins, the shorter one begins too. In a std::set a
// literal's extensions follow it directly.
LiteralSet shortest_prefixes(const LiteralSet& literals) {
  LiteralSet kept;
  for (const Text& literal : literals) {
    if (kept.empty() || !TextView(literal).starts_with(*kept.rbegin())) kept.insert(literal);
  }
  return kept;
}

}  // namespace

PatternLiterals pattern_literals(const PatternSource& pattern) {
  if (pattern.flags & kVerbose) return {};
  std::optional<Facts> facts;
  try {
    facts = PatternReader(pattern.source, pattern.flags).read();
  } catch (const Unsupported&) {
    return {};
  }
  PatternLiterals literals;
  literals.at_word_boundary = facts->opening.at_word_boundary;
  literals.opens_with_plain_character = facts->opening.plain_character;
  for (const LiteralSet& set : facts->factors) {
    if (usable(set)) literals.required.push_back(set);
  }
  if (facts->exact && usable(*facts->exact)) literals.required.push_back(*facts->exact);
  // The literal search counts a run of white space as one character, so a
  // match could begin anywhere inside a run that it reports at its first
  // character.
  if (const std::optional<Beginnings> begins = beginnings(*facts)) {
    LiteralSet leading = begins->whole;
    leading.insert(begins->partial.begin(), begins->partial.end());
    if (usable(leading) && std::none_of(leading.begin(), leading.end(), [](const Text& literal) {
          return case_classes().is_space(literal[0]);
        })) {
      literals.leading = shortest_prefixes(leading);
    }
  }
  return literals;
}

}  // namespace vq
