// Plain C++ tests of the helper library's pure part, called directly: no
// interpreter is loaded. test_native.py beside it runs this executable; the
// tests that compare with the interpreter itself are the Python ones.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "common/ascii.h"
#include "common/multi_literal_search.h"
#include "common/numbers.h"
#include "common/pattern_literals.h"
#include "common/text_view.h"
#include "common/unicode.h"

using namespace std::string_literals;

VQ_TEST(strip_and_blank_read_every_storage_width) {
  VQ_CHECK(vq::strip(U"\u3000 a b\t\n") == U"a b");
  VQ_CHECK(vq::strip(U" \u00a0 ").empty());
  const uint8_t latin[] = {' ', 0xA0, '\n'};
  const uint16_t bmp[] = {0x2028, 0x3000};
  const char32_t astral[] = {U' ', 0x1F600};
  VQ_CHECK(vq::is_blank(vq::StoredText(latin, 3)));
  VQ_CHECK(vq::is_blank(vq::StoredText(bmp, 2)));
  VQ_CHECK(!vq::is_blank(vq::StoredText(astral, 2)));
  VQ_CHECK(vq::is_blank(vq::TextView()));
  VQ_CHECK(vq::StoredText(bmp, 2)[1] == 0x3000);
}

VQ_TEST(utf8_treats_only_lone_surrogates_by_the_rule_given) {
  for (const auto rule : {vq::LoneSurrogate::kQuestionMark, vq::LoneSurrogate::kOwnBytes}) {
    VQ_CHECK(vq::encode_utf8(vq::TextView(U"a\u00e9\u20ac\U0001F600"), rule) == "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s);
  }
  const char32_t surrogates[] = {U'x', 0xD800, 0xDFFF, U'y'};
  const vq::TextView text(surrogates, 4);
  VQ_CHECK(vq::encode_utf8(text, vq::LoneSurrogate::kQuestionMark) == "x??y");
  VQ_CHECK(vq::encode_utf8(text, vq::LoneSurrogate::kOwnBytes) == "x\xED\xA0\x80\xED\xBF\xBFy"s);
}

VQ_TEST(tags_become_one_blank_each) {
  VQ_CHECK(vq::replace_tags_with_blank(U"a<b>c<>d<e") == U"a c<>d<e");
  VQ_CHECK(vq::replace_tags_with_blank(U"<<x>") == U" ");  // "<x" is the tag's inside
}

VQ_TEST(numbers_round_and_format_as_the_host) {
  VQ_CHECK(vq::round_to(0.6525, 3) == 0.652);  // stored just below the tie
  VQ_CHECK(vq::round_to(2.5, 0) == 2.0);       // ties to even
  VQ_CHECK(vq::format_fixed(0.905, 2) == "0.91");
  VQ_CHECK(vq::format_fixed(-0.0, 1) == "-0.0");
  VQ_CHECK(vq::format_percent(0.1234, 1) == "12.3%");
  VQ_CHECK(vq::format_fixed(1.0 / 0.0, 2) == "inf");
}

VQ_TEST(unicode_properties_and_mappings) {
  VQ_CHECK(vq::is_word(U'_') && vq::is_word(U'\u00e9') && vq::is_word(U'\u0663') && !vq::is_word(U'-'));
  VQ_CHECK(vq::is_decimal(U'\u0663') && !vq::is_decimal(U'\u00b2') && vq::is_digit(U'\u00b2'));
  VQ_CHECK(vq::is_space(U'\u3000') && vq::is_space(U'\x1c') && !vq::is_space(U'\u200b'));
  VQ_CHECK(vq::is_mark(U'\u0301') && !vq::is_alpha(U'\u0301'));
  VQ_CHECK(vq::simple_lower(U'\u212a') == U'k');     // Kelvin sign
  VQ_CHECK(vq::simple_upper(U'\u017f') == U'S');     // long s
  VQ_CHECK(vq::simple_upper(U'\u00df') == U'S');     // first of "SS"
  VQ_CHECK(vq::simple_lower(0x110000) == 0x110000);  // past the code space
  VQ_CHECK(vq::lower(U"\u0130") == U"i\u0307");
  VQ_CHECK(vq::lower(U"\u039f\u03a3 \u03a3\u039f \u039f\u03a3'\u03a3") == U"\u03bf\u03c2 \u03c3\u03bf \u03bf\u03c3'\u03c2");
}

VQ_TEST(ascii_tests_refuse_everything_else) {
  VQ_CHECK(vq::hex_digit_value(U'f') == 15 && vq::hex_digit_value(U'F') == 15 && vq::hex_digit_value(U'g') == -1);
  VQ_CHECK(vq::hex_digit_value(U'\uff10') == -1);  // fullwidth zero
  VQ_CHECK(vq::ascii_lower(U'Q') == U'q' && vq::ascii_lower(U'\u00c9') == U'\u00c9');
  VQ_CHECK(vq::is_ascii_word(U'_') && !vq::is_ascii_word(U'\u00e9'));
  constexpr vq::AsciiSet kBase64(vq::kAsciiLettersAndDigits, "+/");
  VQ_CHECK(kBase64.contains(U'+') && !kBase64.contains(U'-') && !kBase64.contains(U'\u012b'));
}

VQ_TEST(literal_search_finds_overlapping_and_case_folded_literals) {
  using Search = vq::MultiLiteralSearch;
  const Search exact({U"he", U"she", U"hers", U"", U"x"}, Search::Case::kExact);
  VQ_CHECK(exact.occurring(vq::TextView(U"ushers")) == std::vector<bool>({true, true, true, true, false}));
  VQ_CHECK(exact.occurring(vq::TextView(U"USHERS")) == std::vector<bool>({false, false, false, true, false}));
  const Search folded({U"strasse", U"kelvin", vq::Text(U"a") + vq::kAnySpace + U"b"},
                      Search::Case::kHostIgnoreCase);
  VQ_CHECK(folded.occurring(vq::TextView(U"\u017fTRASSE \u212aelvin")) == std::vector<bool>({true, true, false}));
  VQ_CHECK(folded.occurring(vq::TextView(U"A \t\u3000B")) == std::vector<bool>({false, false, true}));
}

VQ_TEST(required_literals_of_patterns) {
  auto literals = [](std::u32string source, int flags = 0) {
    return vq::pattern_literals(vq::PatternSource{std::move(source), flags}).required;
  };
  VQ_CHECK(literals(UR"((?:alpha|beta)\d+)") == std::vector<vq::LiteralSet>({{U"alpha", U"beta"}}));
  // A white-space run is one kAnySpace; the whole pattern is one literal,
  // found both as a factor and as the exact language.
  const std::vector<vq::LiteralSet> spaced = literals(UR"(\bstep\s+by\b)");
  VQ_CHECK(!spaced.empty());
  for (const vq::LiteralSet& set : spaced) VQ_CHECK(set == vq::LiteralSet({vq::Text(U"step") + vq::kAnySpace + U"by"}));
  VQ_CHECK(literals(UR"(\d+)").empty());
  VQ_CHECK(literals(U"step", 64).empty());  // verbose: not read
  VQ_CHECK(literals(U"(?i)step").empty());
  // Nesting is read to a depth of 256 groups; a deeper pattern always runs.
  auto nested = [](size_t depth) { return std::u32string(depth, U'(') + U"step" + std::u32string(depth, U')'); };
  VQ_CHECK(literals(nested(256)) == literals(U"step") && !literals(U"step").empty());
  VQ_CHECK(literals(nested(257)).empty() && literals(nested(1'000'000)).empty());
}

// What every match begins with: zero-width items are transparent, the
// whole beginnings of a piece read on into the next, a partial one (a
// branch that goes on with something unknown) stops there, and a pattern
// that may begin with anything, nothing or white space has none.
VQ_TEST(leading_literals_of_patterns) {
  const vq::Text space(1, vq::kAnySpace);
  auto leading = [](std::u32string source, int flags = 0) {
    return vq::pattern_literals(vq::PatternSource{std::move(source), flags}).leading;
  };
  using Set = std::optional<vq::LiteralSet>;
  VQ_CHECK(leading(UR"(\b(?:send|post)\s+(?:\S+\s+){0,7}key)") == Set({U"send" + space, U"post" + space}));
  VQ_CHECK(leading(UR"((?<=x)ab|(?=q)qr)") == Set({U"ab", U"qr"}));
  // "you" is whole, so it reads on; "ai" followed by anything stops.
  VQ_CHECK(leading(UR"((?:you|AI\s+\w+)\s+never)") == Set({U"you" + space + U"never", U"AI" + space}));
  VQ_CHECK(leading(UR"((?:the\s+)?x)") == Set({U"x", U"the" + space + U"x"}));
  VQ_CHECK(leading(UR"((?:ab)+c)") == Set({U"ab"}));
  VQ_CHECK(leading(UR"((?-i:[pP])ass)") == Set({U"pass", U"Pass"}));
  VQ_CHECK(leading(UR"((?:\w+\s+)?x)") == std::nullopt);
  VQ_CHECK(leading(UR"(a?)") == std::nullopt);
  VQ_CHECK(leading(UR"(\s*new)") == std::nullopt);
  VQ_CHECK(leading(UR"((?:x|\w+))") == std::nullopt);
  VQ_CHECK(leading(U"(?i)step") == std::nullopt);
  VQ_CHECK(leading(U"step", 64) == std::nullopt);  // verbose: not read
}

// `\b` holds where every match begins only when each alternative opens
// with it, through groups and repeats that run at least once.
VQ_TEST(word_boundary_at_the_start_is_read_only_for_unicode_patterns) {
  auto at_boundary = [](std::u32string source, int flags) {
    return vq::pattern_literals(vq::PatternSource{std::move(source), flags}).at_word_boundary;
  };
  for (const char32_t* source : {UR"(\bstep)", UR"(\bfoo|\bbar)", UR"((?:\bfoo|\b(bar))x)", UR"((?:\bab)+)",
                                 UR"((?i:\bab)c)", UR"((?>\bab))"}) {
    VQ_CHECK(at_boundary(source, 2));
  }
  for (const char32_t* source : {UR"(step\b)", UR"(\Bstep)", UR"(\bfoo|bar)", UR"(\ba|\Bb)", UR"(\b(?:foo)|xbar)",
                                 UR"((?:\bab)*c)", UR"((?:\bab)?c)", UR"((?=x)\bx)", UR"((?a:\bab))", UR"(x|\bx)"}) {
    VQ_CHECK(!at_boundary(source, 2));
  }
  VQ_CHECK(!at_boundary(UR"(\bstep)", 256));  // ASCII: the host's \w is narrower
}

// The host searches quickly for a pattern that opens with one character it
// matches as itself alone: punctuation, a digit, any letter without the
// ignore-case flag; for an alternation, when each branch does.
VQ_TEST(plain_opening_character) {
  auto plain = [](std::u32string source, int flags) {
    return vq::pattern_literals(vq::PatternSource{std::move(source), flags}).opens_with_plain_character;
  };
  VQ_CHECK(plain(U"/dev/tcp", 2) && plain(UR"(\.env)", 2) && plain(U"5x", 2) && plain(U"ab", 0));
  VQ_CHECK(plain(U"(ab)", 0) && plain(U"ab|cd", 0) && plain(U"(?-i:a)b", 2) && plain(UR"(\x41)", 0));
  VQ_CHECK(!plain(U"ab", 2) && !plain(UR"(\bab)", 0) && !plain(U"a*b", 0) && !plain(U"a{1}b", 0));
  VQ_CHECK(!plain(U"ab|.b", 0) && !plain(U"/a|b", 2) && !plain(U"(?i:a)b", 0) && !plain(U"(?>ab)", 0));
  VQ_CHECK(!plain(UR"(\d)", 0) && !plain(U"\u017f", 2) && !plain(U"", 0) && !plain(U"[a]", 0));
}

// Every occurrence, overlapping ones too, at the first character of a run
// of white space that a literal begins with; texts from 4096 characters on
// are read by two cursors, so literals across the middle are checked too.
VQ_TEST(literal_search_reports_every_start) {
  using Search = vq::MultiLiteralSearch;
  auto starts = [](const Search& search, vq::TextView text, uint32_t literal) {
    std::vector<size_t> at;
    for (const Search::Occurrence& found : search.occurrences(text)) {
      if (found.literal == literal) at.push_back(found.start);
    }
    std::sort(at.begin(), at.end());
    return at;
  };
  const Search search({U"aa", vq::Text(1, vq::kAnySpace) + U"b", U"ſtep", U""}, Search::Case::kHostIgnoreCase);
  VQ_CHECK(starts(search, U"aAa x \t b STEP", 0) == std::vector<size_t>({0, 1}));
  VQ_CHECK(starts(search, U"aAa x \t b STEP", 1) == std::vector<size_t>({5}));
  VQ_CHECK(starts(search, U"aAa x \t b STEP", 2) == std::vector<size_t>({10}));
  VQ_CHECK(starts(search, U"aAa x \t b STEP", 3).empty());
  for (size_t middle : {2047, 2048, 2049, 2050, 4999, 5000, 5001}) {
    vq::Text text(2 * middle + 1, U'x');
    text.replace(middle - 1, 3, U"aaa");
    text.replace(middle - 6, 4, U"  \tb");
    VQ_CHECK(starts(search, text, 0) == std::vector<size_t>({middle - 1, middle}));
    VQ_CHECK(starts(search, text, 1) == std::vector<size_t>({middle - 6}));
  }
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
