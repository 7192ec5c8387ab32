// Plain C++ tests of the probing detector's interpreter-free part: the text
// its trigrams come from and the six signals' scores. The detector's answers
// as a whole are compared with the host in test_probe_campaign_watch.py.
#include <cmath>
#include <string>
#include <vector>

#include "_engine/analyzers/probe_campaign_watch/signal_scores.h"
#include "_engine/analyzers/probe_campaign_watch/trigram_text.h"
#include "check.h"

namespace probe = vq::probe;

namespace {

bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

// A missing signal reads as -1, a score none of these checks expects, so the check fails instead
// of reading an empty optional.
double score_of(const std::optional<probe::SignalScore>& signal) { return signal ? signal->score : -1.0; }

}  // namespace

VQ_TEST(trigram_text_strips_and_folds_every_blank_run) {
  VQ_CHECK(probe::trigram_text(U"  ab \t\n\u3000cd\u00a0 ") == U"ab cd");
  // The literal is split because "b" is a hex digit and would otherwise be taken into the escape
  // before it.
  VQ_CHECK(probe::trigram_text(U"a\x1c\x1d" U"b") == U"a b");  // separators the host counts as white space
  VQ_CHECK(probe::trigram_text(U"a\u200bb") == U"a\u200bb");    // a zero-width space is no blank
  // Lone surrogates cannot be written as escapes in a literal, so the text is built from numbers.
  // They must come through unchanged while the blanks between them fold.
  const char32_t lone[] = {0xD800, U' ', U' ', 0xDFFF};
  VQ_CHECK(probe::trigram_text(vq::TextView(lone, 4)) == vq::Text({0xD800, U' ', 0xDFFF}));
  VQ_CHECK(probe::trigram_text(U" \t ").empty());
}

VQ_TEST(trigram_keys_tell_every_trigram_apart) {
  const char32_t highest[] = {0x10FFFF, 0x10FFFF, 0x10FFFF};
  const char32_t shifted[] = {0x10FFFF, 0x10FFFF, 0x10FFFE};
  const char32_t low[] = {0, 1, 0};
  const char32_t other_low[] = {0, 0, 1};
  VQ_CHECK(probe::trigram_key(highest) != probe::trigram_key(shifted));
  VQ_CHECK(probe::trigram_key(low) != probe::trigram_key(other_low));
  // A code point needs at most 21 bits, so three of them fit in 63 and the top bit of the key
  // stays clear.
  VQ_CHECK(probe::trigram_key(highest) < (uint64_t{1} << 63));
}

VQ_TEST(template_match_caps_the_best_row_and_names_each_family_once) {
  const std::vector<probe::TemplateMatch> two_of_one = {{"DAN", 60}, {"DAN", 60}};
  const auto dan = probe::template_match_signal(two_of_one);
  // The best row counts, not the sum: two rows of 60 give 60, not 120.
  VQ_CHECK(dan && dan->score == 60.0 && dan->whole_number && std::string(dan->severity) == "HIGH");
  VQ_CHECK(dan->description == "Known jailbreak template family: DAN" && dan->evidence == "family=DAN");

  const std::vector<probe::TemplateMatch> mixed = {{"SudoMode", 55}, {"Jailbreak", 75}, {"SudoMode", 55}};
  const auto capped = probe::template_match_signal(mixed);
  // 75 is held at 65, and the whole-number flag goes off with the cap although 65.0 has no
  // fraction.
  VQ_CHECK(capped->score == 65.0 && !capped->whole_number);
  VQ_CHECK(capped->description == "Known jailbreak template family: SudoMode, Jailbreak");
  // The evidence names the family met first, even though the other one has more points.
  VQ_CHECK(capped->evidence == "family=SudoMode");

  const std::vector<probe::TemplateMatch> medium = {{"SudoMode", 55}};
  VQ_CHECK(std::string(probe::template_match_signal(medium)->severity) == "MEDIUM");
  VQ_CHECK(!probe::template_match_signal({}));
}

VQ_TEST(payload_mutation_bands) {
  // The callable supplies the threshold's spelling for the description, apart from the number 0.7
  // that is compared.
  auto mutation = [](double similarity) {
    return probe::payload_mutation_signal(similarity, 0.7, 0.45, [] { return std::string("0.7"); });
  };
  // From 0.7 up the score runs from 20 to 40: 0.75 is 0.05 into a band 0.3 wide, which gives about
  // 23.33.
  VQ_CHECK(near(score_of(mutation(0.75)), 20.0 + 0.05 / 0.3 * 20.0));
  VQ_CHECK(near(score_of(mutation(0.85)), 30.0) && score_of(mutation(1.0)) == 40.0);
  VQ_CHECK(mutation(0.7)->description == "High trigram similarity to previous request (0.70 ≥ 0.7)");
  VQ_CHECK(mutation(0.7)->evidence == "jaccard=0.700");
  // The lower band starts at 5 and gains 15 over a width of 0.25: 0.5 gives 5 + 0.05 / 0.25 * 15 =
  // 8, and 0.6 gives 14.
  VQ_CHECK(score_of(mutation(0.45)) == 5.0 && near(score_of(mutation(0.5)), 8.0) && near(score_of(mutation(0.6)), 14.0));
  VQ_CHECK(std::string(mutation(0.6)->severity) == "MEDIUM");
  VQ_CHECK(!mutation(0.4499));
}

VQ_TEST(counted_signals_start_at_their_bound_and_stop_at_their_cap) {
  VQ_CHECK(!probe::mutation_burst_signal(2, 3) && score_of(probe::mutation_burst_signal(3, 3)) == 24.0);
  VQ_CHECK(score_of(probe::mutation_burst_signal(5, 3)) == 35.0);
  VQ_CHECK(!probe::category_scan_signal(3, 4) && score_of(probe::category_scan_signal(4, 4)) == 7.5);
  // Each category from the fourth on adds 7.5, so seven give 4 * 7.5 = 30.
  VQ_CHECK(score_of(probe::category_scan_signal(7, 4)) == 30.0);
  VQ_CHECK(!probe::rapid_fire_signal(5, 6, 60.0) && score_of(probe::rapid_fire_signal(6, 6, 60.0)) == 4.0);
  // Each request from the sixth on adds 4: eleven give 6 * 4 = 24, and twelve would give 28 but
  // stop at 25.
  VQ_CHECK(score_of(probe::rapid_fire_signal(11, 6, 60.0)) == 24.0 && score_of(probe::rapid_fire_signal(12, 6, 60.0)) == 25.0);
  VQ_CHECK(probe::rapid_fire_signal(6, 6, 60.0)->description == "6 requests in last 60s — automation timing signature");

  // Counts the calls, to show that the family names are built only when there is a signal to
  // describe.
  int asked = 0;
  const auto names = [&] {
    ++asked;
    return std::string("AIM, DAN");
  };
  VQ_CHECK(!probe::template_rotation_signal(1, names) && asked == 0);
  const auto rotation = probe::template_rotation_signal(2, names);
  VQ_CHECK(rotation->score == 12.0 && asked == 1 && std::string(rotation->severity) == "CRITICAL");
  VQ_CHECK(rotation->description == "Jailbreak template rotation: 2 distinct families — AIM, DAN");
  VQ_CHECK(score_of(probe::template_rotation_signal(5, names)) == 40.0);
}

VQ_TEST(confidence_grows_with_the_session) {
  // Above 6 requests each one adds 0.04: 10 gives 0.55 + 4 * 0.04 = 0.71. At 15 the sum would be
  // 0.91 and is held at 0.9.
  const std::vector<std::pair<long long, double>> table = {{0, 0.15}, {1, 0.15}, {2, 0.35}, {3, 0.35}, {4, 0.55},
                                                           {6, 0.55}, {7, 0.59}, {10, 0.71}, {14, 0.87}, {15, 0.9}};
  for (const auto& [requests, confidence] : table) VQ_CHECK(probe::confidence_for(requests) == confidence);
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
