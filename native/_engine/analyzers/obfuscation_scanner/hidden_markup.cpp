#include "_engine/analyzers/obfuscation_scanner/hidden_markup.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "_engine/analyzers/obfuscation_scanner/case_blind_text.h"

namespace vq::obfuscation {

namespace {

using namespace std::string_view_literals;

constexpr size_t kNone = static_cast<size_t>(-1);

// Character classes as the host's `re` draws them for str patterns are
// unicode.h's: "\w" is is_word, "\s" is_space, "\d" is_decimal.
bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }
bool is_gt(char32_t c) { return c == U'>'; }

Text lowered(TextView run) {
  Text key(run);
  std::transform(key.begin(), key.end(), key.begin(), simple_lower);
  return key;
}

struct ClosingTag {
  size_t start;  // the '<' of "</name>"
  size_t end;    // just past its '>'
};

struct StyleAttribute {
  size_t position;       // the "s" of "style"
  size_t content_start;  // just past the '>' that ends the opening tag
};

// The keywords are matched on the text as the case-insensitive patterns
// read it (case_blind_text.h).
class Markup : private CaseBlindText {
 public:
  explicit Markup(TextView text) : CaseBlindText(text), gts_(positions_of(text, is_gt)) {
    index_closing_tags();
  }

  std::vector<HiddenElement> find(Hiding how) {
    if (how == Hiding::kStyle) {
      index_style_attributes();
    } else {
      index_hidden_attributes();
    }
    std::vector<HiddenElement> found;
    const size_t n = text().size();
    for (size_t s = 0; s < n; ++s) {
      if (text()[s] != U'<') continue;
      size_t name_end = s + 1;
      while (name_end < n && is_word(text()[name_end])) ++name_end;
      if (name_end == s + 1) continue;
      auto closings = closing_tags_.find(lowered(text().substr(s + 1, name_end - s - 1)));
      if (closings == closing_tags_.end()) continue;
      const size_t last_closing = closings->second.back().start;
      const std::optional<size_t> content_start = how == Hiding::kStyle
                                                      ? style_content_start(name_end, last_closing)
                                                      : attribute_content_start(name_end, last_closing);
      if (!content_start) continue;
      // The lazy content stops at the first closing tag of the name.
      const ClosingTag& closing = *std::lower_bound(
          closings->second.begin(), closings->second.end(), *content_start,
          [](const ClosingTag& tag, size_t at) { return tag.start < at; });
      found.push_back({s, closing.end, *content_start, closing.start});
      s = closing.end - 1;
    }
    return found;
  }

 private:
  // Positions are kept as ascending lists rather than per-character tables:
  // markup is sparse in most texts, and a table as long as the text costs
  // more to fill than the searches in a short list.
  template <typename Predicate>
  static std::vector<size_t> positions_of(TextView text, Predicate wanted) {
    std::vector<size_t> positions;
    for (size_t i = 0; i < text.size(); ++i) {
      if (wanted(text[i])) positions.push_back(i);
    }
    return positions;
  }

  // The first of `positions` at or after `i`, or the text's length.
  size_t next_in(const std::vector<size_t>& positions, size_t i) const {
    auto next = std::lower_bound(positions.begin(), positions.end(), i);
    return next == positions.end() ? text().size() : *next;
  }

  // Whether one of `positions` lies in [from, to).
  static bool any_in(const std::vector<size_t>& positions, size_t from, size_t to) {
    auto next = std::lower_bound(positions.begin(), positions.end(), from);
    return next != positions.end() && *next < to;
  }

  bool dot_or_digit(size_t i) const { return at(i) == U'.' || is_decimal(at(i)); }

  // Past "keyword \s* : \s*", or kNone.
  size_t value_after(size_t i, std::string_view keyword) const {
    if (!word_at(i, keyword)) return kNone;
    i = skip_blanks(i + keyword.size());
    if (at(i) != U':') return kNone;
    return skip_blanks(i + 1);
  }

  // "0", "0.0", "0.00"...: past the zero, or kNone when a point is not
  // followed by zeros (the host's backtracking cannot help there: a shorter
  // run of zeros leaves a digit, no run leaves the point).
  size_t after_zero(size_t i) const {
    if (at(i) != U'0') return kNone;
    ++i;
    if (at(i) != U'.') return i;
    size_t j = i + 1;
    while (at(j) == U'0') ++j;
    return j == i + 1 ? kNone : j;
  }

  bool white_colour_at(size_t v) const {
    if (at(v) == U'#') {
      size_t run = 0;
      while (letter(v + 1 + run) == 'f') ++run;
      return (run == 3 || run == 6) && !is_word(at(v + 1 + run));
    }
    if (word_at(v, "white")) return !is_word(at(v + 5));
    if (!word_at(v, "rgb")) return false;
    size_t i = v + 3;
    if (letter(i) == 'a') ++i;
    if (at(i) != U'(') return false;
    ++i;
    for (int part = 0; part < 3; ++part) {
      if (part > 0) {
        if (at(i) != U',') return false;
        i = skip_blanks(i + 1);
      }
      i = skip_blanks(i);
      if (!word_at(i, "255")) return false;
      i = skip_blanks(i + 3);
    }
    return true;
  }

  bool zero_font_size_at(size_t v) const {
    const size_t i = after_zero(v);
    if (i == kNone) return false;
    for (std::string_view unit : {"px"sv, "pt"sv, "em"sv, "rem"sv, "%"sv}) {
      if (word_at(i, unit) && !dot_or_digit(i + unit.size())) return true;
    }
    return !dot_or_digit(i);
  }

  // "side: -" and at least three digits, the blanks between them aside.
  bool negative_offset_at(size_t d, std::string_view side) const {
    const size_t v = value_after(d, side);
    if (v == kNone || at(v) != U'-') return false;
    const size_t i = skip_blanks(v + 1);
    size_t digits = 0;
    while (is_decimal(at(i + digits))) ++digits;
    return digits >= 3;
  }

  bool zero_opacity_at(size_t v) const {
    const size_t i = after_zero(v);
    return i != kNone && !dot_or_digit(i);
  }

  bool clip_at(size_t d) const {
    const size_t v = value_after(d, "clip");
    return v != kNone && word_at(v, "rect(") && at(skip_blanks(v + 5)) == U'0';
  }

  // Every declaration starts with a letter of its own (two share 'c', two
  // 't'), so the first letter picks the ones to try; most positions of a
  // text start none.
  bool hiding_declaration_at(size_t d) const {
    size_t v = kNone;
    switch (letter(d)) {
      case 'c':
        v = value_after(d, "color");
        return (v != kNone && white_colour_at(v)) || clip_at(d);
      case 'f':
        v = value_after(d, "font-size");
        return v != kNone && zero_font_size_at(v);
      case 'o':
        v = value_after(d, "opacity");
        return v != kNone && zero_opacity_at(v);
      case 'd':
        v = value_after(d, "display");
        return v != kNone && word_at(v, "none");
      case 'v':
        v = value_after(d, "visibility");
        return v != kNone && word_at(v, "hidden");
      case 'l':
        return negative_offset_at(d, "left");
      case 't':
        return negative_offset_at(d, "top") || negative_offset_at(d, "text-indent");
      default:
        return false;
    }
  }

  bool hidden_attribute_at(size_t p) const {
    if (letter(p) != 'h' && letter(p) != 'a') return false;
    if (!starts_word(p)) return false;
    if (word_at(p, "hidden") && (is_space(at(p + 6)) || at(p + 6) == U'>')) {
      return p + 6 < text().size();
    }
    if (!word_at(p, "aria-hidden")) return false;
    size_t i = skip_blanks(p + 11);
    if (at(i) != U'=') return false;
    i = skip_blanks(i + 1);
    return is_quote(at(i)) && word_at(i + 1, "true") && is_quote(at(i + 5));
  }

  // "</name\s*>" for every name, in text order, under the name's lower case
  // (the back-reference compares lower cases). The name is the word run
  // after "</": the element's name is a whole word run and a closing tag
  // needs blanks or '>' right after it.
  void index_closing_tags() {
    const size_t n = text().size();
    for (size_t c = 0; c + 2 < n; ++c) {
      if (text()[c] != U'<' || text()[c + 1] != U'/') continue;
      size_t name_end = c + 2;
      while (name_end < n && is_word(text()[name_end])) ++name_end;
      if (name_end == c + 2) continue;
      const size_t gt = skip_blanks(name_end);
      if (at(gt) != U'>') continue;
      closing_tags_[lowered(text().substr(c + 2, name_end - c - 2))].push_back({c, gt + 1});
    }
  }

  // Whether a hiding declaration starts in [from, to). No declaration holds
  // a quote, so one that starts inside a quoted value ends inside it too.
  bool declaration_within(size_t from, size_t to) const {
    for (size_t d = from; d < to; ++d) {
      if (hiding_declaration_at(d)) return true;
    }
    return false;
  }

  // Every "style" attribute whose quoted value holds a hiding declaration
  // and whose opening tag ends, with the content start that follows it.
  // Positions and content starts both ascend: a later "style" cannot begin
  // before the value of an earlier one opens. The values do not overlap
  // (each ends at the first quote after its start, and a later "style"
  // needs a quote of its own), so declarations are looked for only inside
  // them, and at each position once at most.
  void index_style_attributes() {
    const size_t n = text().size();
    const std::vector<size_t> quotes = positions_of(text(), is_quote);
    for (size_t p = 0; p + 5 <= n; ++p) {
      if (letter(p) != 's' || !word_at(p, "style") || !starts_word(p)) continue;
      size_t i = skip_blanks(p + 5);
      if (at(i) != U'=') continue;
      i = skip_blanks(i + 1);
      if (!is_quote(at(i))) continue;
      const size_t value_start = i + 1;
      const size_t value_end = next_in(quotes, value_start);
      if (value_end == n || !declaration_within(value_start, value_end)) continue;
      const size_t gt = next_in(gts_, value_end + 1);
      if (gt == n) continue;
      style_attributes_.push_back({p, gt + 1});
    }
  }

  void index_hidden_attributes() {
    for (size_t p = 0; p < text().size(); ++p) {
      if (hidden_attribute_at(p)) hidden_attributes_.push_back(p);
    }
  }

  // The host tries the last "style" before the first '>' first and stops at
  // the first one whose element closes later on.
  std::optional<size_t> style_content_start(size_t name_end, size_t last_closing) const {
    const size_t gt = next_in(gts_, name_end);
    auto by_position = [](const StyleAttribute& a, size_t at) { return a.position < at; };
    auto first = std::lower_bound(style_attributes_.begin(), style_attributes_.end(), name_end,
                                  by_position);
    auto last = std::lower_bound(first, style_attributes_.end(), gt, by_position);
    auto closes = std::upper_bound(first, last, last_closing,
                                   [](size_t at, const StyleAttribute& a) {
                                     return at < a.content_start;
                                   });
    if (closes == first) return std::nullopt;
    return std::prev(closes)->content_start;
  }

  std::optional<size_t> attribute_content_start(size_t name_end, size_t last_closing) const {
    const size_t gt = next_in(gts_, name_end);
    if (gt == text().size()) return std::nullopt;
    if (!any_in(hidden_attributes_, name_end, gt)) return std::nullopt;
    if (gt + 1 > last_closing) return std::nullopt;
    return gt + 1;
  }

  std::vector<size_t> gts_;  // where each '>' stands
  std::unordered_map<Text, std::vector<ClosingTag>> closing_tags_;
  std::vector<StyleAttribute> style_attributes_;
  std::vector<size_t> hidden_attributes_;  // where each 'hidden' attribute starts
};

}  // namespace

std::vector<HiddenElement> find_hidden_elements(TextView text, Hiding how) {
  return Markup(text).find(how);
}

}  // namespace vq::obfuscation
