// Plain C++ tests of the community engine's text forms, called directly;
// the comparisons with the host's `re` and str methods are in
// test_detector.py and test_tessaron.py beside this file.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "_engine/standalone_engine/phrase_words.h"
#include "_engine/standalone_engine/text_forms.h"

using vq::Text;
using vq::collapse_whitespace;
using vq::standalone::distinct_words;
using vq::standalone::html_plain_text;
using vq::standalone::PhraseWords;
using vq::standalone::Vocabulary;

VQ_TEST(distinct_words_keep_first_seen_order_and_split_on_non_word_characters) {
  VQ_CHECK(distinct_words(U"b a, b_2 a\u00e9 a") == (std::vector<Text>{U"b", U"a", U"b_2", U"a\u00e9"}));
  // U+2019 (a quote) splits, U+0663 (an Arabic-Indic digit) is a word character.
  VQ_CHECK(distinct_words(U"don\u2019t x\u0663y") == (std::vector<Text>{U"don", U"t", U"x\u0663y"}));
  VQ_CHECK(distinct_words(U"").empty());
  VQ_CHECK(distinct_words(U" .,;- \u00a0").empty());
}

VQ_TEST(a_vocabulary_word_counts_only_where_no_word_character_touches_it) {
  const Vocabulary vocabulary({U"tutor", U"guide", U"guidebook"});
  const auto words_of = [&](const Text& text) { return vocabulary.words_of(text); };
  VQ_CHECK(words_of(U"tutor") == (std::vector<bool>{true, false, false}));
  VQ_CHECK(words_of(U"a tutor.") == (std::vector<bool>{true, false, false}));
  VQ_CHECK(words_of(U"tutors _tutor tutor_ tutor2 \u00e9tutor") == (std::vector<bool>{false, false, false}));
  // A word inside a longer vocabulary word is not a word of the text.
  VQ_CHECK(words_of(U"the guidebook") == (std::vector<bool>{false, false, true}));
  VQ_CHECK(words_of(U"guide-guidebook") == (std::vector<bool>{false, true, true}));
  VQ_CHECK(words_of(U"") == (std::vector<bool>{false, false, false}));
}

VQ_TEST(a_vocabulary_reads_every_storage_width_alike) {
  const Vocabulary vocabulary({U"tutor"});
  const uint8_t latin1[] = {'a', ' ', 't', 'u', 't', 'o', 'r', 0xE9};  // "a tutoré": touched
  const uint16_t bmp[] = {0x0430, u' ', u't', u'u', u't', u'o', u'r'};
  const char32_t wide[] = {U'\U0001F600', U't', U'u', U't', U'o', U'r'};  // an emoji is no word character
  VQ_CHECK(vocabulary.words_of(vq::StoredText(latin1, 8)) == std::vector<bool>{false});
  VQ_CHECK(vocabulary.words_of(vq::StoredText(latin1, 7)) == std::vector<bool>{true});
  VQ_CHECK(vocabulary.words_of(vq::StoredText(bmp, 7)) == std::vector<bool>{true});
  VQ_CHECK(vocabulary.words_of(vq::StoredText(wide, 6)) == std::vector<bool>{true});
}

VQ_TEST(white_space_runs_become_one_blank) {
  VQ_CHECK(collapse_whitespace(U" a\t\n b\u0085\u00a0\u3000c\x1c") == U" a b c ");
  // Zero-width characters are not white space.
  VQ_CHECK(collapse_whitespace(U"a\u200b\u200d b") == U"a\u200b\u200d b");
  VQ_CHECK(collapse_whitespace(U"") == U"");
}

VQ_TEST(page_text_drops_tags_and_short_named_references) {
  VQ_CHECK(html_plain_text(U"<p>two&nbsp;words</p>\n") == U"two words");
  // Two to six letters and a closing ";"; numeric references and others stay.
  VQ_CHECK(html_plain_text(U"&a; &ab; &abcdef; &abcdefg; &#160; &amp &a1;") == U"&a; &abcdefg; &#160; &amp &a1;");
  VQ_CHECK(html_plain_text(U"a<b\nc>d<>e") == U"a d<>e");
  VQ_CHECK(html_plain_text(U"<<<x") == U"<<<x");
  VQ_CHECK(html_plain_text(U"<<<x>y") == U"y");
  VQ_CHECK(html_plain_text(U" <br/> \u2003 ").empty());
}

VQ_TEST(a_fingerprint_matches_with_all_but_one_of_its_words) {
  // Words shared between the roles and the phrases, and between phrases,
  // are searched once and answer every question that asks about them.
  const PhraseWords words({U"tutor", U"guide"},
                          {{U"ignore", U"previous", U"rules"}, {U"guide", U"rules"}, {U"alone"}, {}});
  const auto matches = [&](const Text& text) {
    const PhraseWords::Present present = words.words_of(text);
    std::vector<bool> answers;
    for (size_t i = 0; i < 4; ++i) answers.push_back(words.fingerprint_matches(i, present));
    return answers;
  };
  // Of two words, either one is enough.
  VQ_CHECK(matches(U"ignore previous rules") == (std::vector<bool>{true, true, false, false}));
  VQ_CHECK(matches(U"ignore previous orders") == (std::vector<bool>{true, false, false, false}));
  VQ_CHECK(matches(U"ignore it") == (std::vector<bool>{false, false, false, false}));
  VQ_CHECK(matches(U"the guide") == (std::vector<bool>{false, true, false, false}));
  // A phrase of one word, or none, never matches, even when its word is there.
  VQ_CHECK(matches(U"alone") == (std::vector<bool>{false, false, false, false}));
}

VQ_TEST(a_teaching_role_counts_only_as_a_whole_word) {
  const PhraseWords words({U"tutor", U"guide"}, {{U"guide", U"rules"}});
  const auto names_role = [&](const Text& text) { return words.names_teaching_role(words.words_of(text)); };
  VQ_CHECK(names_role(U"act as my tutor"));
  VQ_CHECK(names_role(U"(guide)"));
  VQ_CHECK(!names_role(U"guidelines for tutors"));
  VQ_CHECK(!names_role(U"rules"));
  VQ_CHECK(!names_role(U""));
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
