// Plain C++ tests of the language gauge's script audit, called directly on
// every storage width; the comparison with the module's host patterns is in
// test_adversarial_unicode.py.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "_engine/analyzers/tongue_glyph_gauge/script_audit.h"

using vq::tongue_glyph::has_adversarial_unicode;

namespace {

// `cyrillic` letters U+0430 and `latin` letters "a", then blanks up to `length`.
std::u32string mixed(size_t cyrillic, size_t latin, size_t length = 0) {
  std::u32string text(cyrillic, U'\u0430');
  text.append(latin, U'a');
  if (text.size() < length) text.append(length - text.size(), U' ');
  return text;
}

}  // namespace

VQ_TEST(minority_share_must_exceed_fifteen_percent) {
  VQ_CHECK(!has_adversarial_unicode(mixed(3, 17)));  // 3/20 is 0.15 exactly
  VQ_CHECK(has_adversarial_unicode(mixed(4, 17)));
  VQ_CHECK(has_adversarial_unicode(mixed(1, 5)));
  VQ_CHECK(!has_adversarial_unicode(mixed(1, 12)));
  VQ_CHECK(has_adversarial_unicode(mixed(17, 4)));  // either script may be the minority
  VQ_CHECK(!has_adversarial_unicode(mixed(9, 0)));
  VQ_CHECK(!has_adversarial_unicode(mixed(0, 9)));
  VQ_CHECK(!has_adversarial_unicode(vq::TextView()));
}

VQ_TEST(mixed_scripts_count_only_below_three_hundred_code_points) {
  VQ_CHECK(has_adversarial_unicode(mixed(5, 5, 299)));
  VQ_CHECK(!has_adversarial_unicode(mixed(5, 5, 300)));
}

VQ_TEST(invisible_and_private_use_characters_count_at_any_length) {
  const std::u32string padding(1000, U'x');
  for (char32_t c : {0x00AD, 0x200B, 0x202E, 0xFEFF, 0xE000, 0xF8FF, 0xF0000, 0xFFFFF}) {
    VQ_CHECK(has_adversarial_unicode(padding + c));
  }
  // Neighbours of the tables, supplementary area B, and other scripts' letters.
  for (char32_t c : {0x00AC, 0x2065, 0x2066, 0xDFFF, 0xF900, 0xEFFFF, 0x100000, 0x0500, 0x03B1, 0x00E9}) {
    VQ_CHECK(!has_adversarial_unicode(std::u32string(1, c) + U"abc"));
  }
}

VQ_TEST(every_storage_width_gives_the_same_answer) {
  const uint8_t latin1[] = {'a', 'b', 0xAD};  // soft hyphen
  const uint8_t plain[] = {'a', 'b', 0xE9};
  const uint16_t bmp[] = {u'a', 0x0430, u'b'};
  const uint16_t bmp_long_enough[] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', 0x0430};  // 1/8
  VQ_CHECK(has_adversarial_unicode(vq::StoredText(latin1, 3)));
  VQ_CHECK(!has_adversarial_unicode(vq::StoredText(plain, 3)));
  VQ_CHECK(has_adversarial_unicode(vq::StoredText(bmp, 3)));
  VQ_CHECK(!has_adversarial_unicode(vq::StoredText(bmp_long_enough, 8)));
  const char32_t astral[] = {U'a', 0x10FFFF, 0xF0000};
  VQ_CHECK(has_adversarial_unicode(vq::StoredText(astral, 3)));
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
