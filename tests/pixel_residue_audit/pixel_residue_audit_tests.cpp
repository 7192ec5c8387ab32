// Plain C++ tests of the image analyzer's interpreter-free part, called
// directly: what each test concludes from its counts, and the verdict. The
// counting kernels and the statistics are held to numpy by the Python tests.
#include <cmath>
#include <string>

#include "_engine/analyzers/pixel_residue_audit/findings.h"
#include "_engine/analyzers/pixel_residue_audit/verdict.h"
#include "check.h"

using namespace vq::pixel;

VQ_TEST(a_trailer_counts_from_128_bytes_and_is_labelled_by_the_first_row_in_its_first_64) {
  VQ_CHECK(!appended_data_finding(ImageFormat::kPng, std::string(127, '\0'), 128));
  const auto unexplained = appended_data_finding(ImageFormat::kPng, std::string(128, '\0'), 128);
  // This finding rests on no statistic, so its p-value is NaN. Only isnan can check that, since a
  // NaN equals nothing, itself included.
  VQ_CHECK(unexplained && unexplained->score == 0.55 && std::isnan(unexplained->p_value));
  VQ_CHECK(unexplained->detail == "128 bytes appended after image/png end marker (unexplained trailer)");

  std::string trailer(300, '\0');
  trailer.replace(60, 4, "PK\x03\x04");  // ends at offset 63: inside the window
  // The PDF mark stands earlier in the trailer, yet the label below is ZIP: the order of the rows
  // decides, not the position of the marks.
  trailer.replace(10, 4, "%PDF");
  const auto zip = appended_data_finding(ImageFormat::kJpeg, trailer, 128);
  VQ_CHECK(zip && zip->score == 0.9);
  VQ_CHECK(zip->detail == "300 bytes appended after image/jpeg end marker \xE2\x80\x94 ZIP payload (polyglot)");
  std::string late(300, '\0');
  late.replace(61, 4, "PK\x03\x04");  // one byte past the window
  VQ_CHECK(appended_data_finding(ImageFormat::kGif, late, 128)->score == 0.55);
}

VQ_TEST(thresholds_are_strict_and_a_nan_never_signals) {
  // 30 of 100 equals the threshold exactly, and only a larger share signals.
  VQ_CHECK(!alpha_finding(30, 100, 0.3));
  const auto alpha = alpha_finding(301, 1000, 0.3);
  VQ_CHECK(alpha && alpha->score == 0.3762);  // 0.37625 is stored just below the tie
  VQ_CHECK(alpha->detail == "Alpha channel: 30.1% non-trivial values (threshold=30%)");
  VQ_CHECK(alpha_finding(1000, 1000, 0.3)->score == 1.0);  // 1 / 0.8, capped

  VQ_CHECK(!palette_finding(3, 16));  // 3 of 15 neighbouring pairs
  // Sixteen entries make 15 neighbouring pairs. 4 / 15 is 0.2667, shown as 26.7%, and the score is
  // twice that share.
  const auto palette = palette_finding(4, 16);
  VQ_CHECK(palette && palette->score == 0.5333);
  VQ_CHECK(palette->detail == "Palette: 26.7% near-duplicate adjacent entries (n=16)");

  // A threshold carries its number for the comparison and its spelling for the detail text.
  const Threshold bits{1.5, "1.5"};
  VQ_CHECK(!image_in_image_finding(4.5, 3.0, bits));
  // Each comparison with a NaN is false, so the gap cannot count as above the threshold.
  VQ_CHECK(!image_in_image_finding(NAN, 3.0, bits));
  const auto entropy = image_in_image_finding(5.0, 3.0, bits);
  VQ_CHECK(entropy && entropy->score == 0.6667);
  VQ_CHECK(entropy->detail == "Entropy diff: full=5.000 bits, thumb=3.000 bits, \xCE\x94=2.000 (threshold=1.5)");
}

VQ_TEST(an_even_band_signals_and_a_skewed_one_does_not) {
  const Threshold block{0.01, "0.01"};
  const Threshold challenge{0.05, "0.05"};
  Histogram even{};
  for (size_t value = 0; value < 256; ++value) even[value] = 1000;  // every pair equal: p near 1
  const auto found = lsb_band_finding(even, block, challenge);
  // Equal pairs leave a chi-square sum of 0 and so p = 1. A high p is what signals here, the
  // reverse of the usual reading of a test.
  VQ_CHECK(found && found->score == 1.0 && found->p_value == 1.0);
  VQ_CHECK(found->detail == "LSB chi-square: p=1.0000 (threshold_block=0.01, threshold_challenge=0.05)");
  // The braces zero every slot, which the loop relies on because it fills only the even values.
  // Each pair is then 1000 against 0, far from even.
  Histogram skewed{};
  for (size_t value = 0; value < 256; value += 2) skewed[value] = 1000;  // every odd value missing
  VQ_CHECK(!lsb_band_finding(skewed, block, challenge));
}

VQ_TEST(the_dct_test_needs_100_coefficients_and_two_cells) {
  CoefficientCounts counts;
  counts.kept = 99;
  // A coefficient is counted at its value plus 15, so slot 15 holds the zeros and slot 30 the
  // value 15.
  counts.counts[15] = 99;
  VQ_CHECK(!dct_p_value(counts));
  // 200 is above the minimum, so the next refusal can come only from the lack of usable cells.
  counts.kept = 200;
  counts.counts[15] = 0;
  counts.counts[30] = 200;  // every coefficient is 15, outside the pairs from -15 to 14
  VQ_CHECK(!dct_p_value(counts));
  counts.counts[15] = 200;  // the pair (-1, 0): two cells
  VQ_CHECK(dct_p_value(counts).has_value());
  // An 8x8 block has 63 coefficients besides its first, so 6300 of them are reported as 100
  // blocks.
  const auto finding = dct_finding(0.995, 6300, {0.01, "0.01"}, {0.05, "0.05"});
  VQ_CHECK(finding && finding->score == 1.0 && finding->p_value == 0.995);
  VQ_CHECK(finding->detail == "DCT chi-square: p=0.9950 (blocks=100, ac_coeffs=6300, threshold_block=0.01)");
}

VQ_TEST(the_verdict_cuts_the_capped_weighted_sum) {
  // With no scores the confidence is a fixed 0.1, not the 1 minus composite / 100 that a sum of 34
  // gets below.
  VQ_CHECK(std::string(verdict_of({}).verdict) == "ALLOW" && verdict_of({}).confidence == 0.1);
  const WeightedScore polyglot[] = {{80.0, 0.9}};
  const Verdict block = verdict_of(polyglot);
  VQ_CHECK(std::string(block.verdict) == "BLOCK" && block.composite == 72.0 && block.confidence == 0.72);
  // 80 * 0.55 is 44, between the cuts at 35 and 70.
  const WeightedScore unexplained[] = {{80.0, 0.55}};
  VQ_CHECK(std::string(verdict_of(unexplained).verdict) == "CHALLENGE");
  // Both cuts belong to the stronger verdict: exactly 70 blocks and exactly 35 challenges.
  const WeightedScore at_cuts[][1] = {{{70.0, 1.0}}, {{35.0, 1.0}}, {{34.0, 1.0}}};
  VQ_CHECK(std::string(verdict_of(at_cuts[0]).verdict) == "BLOCK");
  VQ_CHECK(std::string(verdict_of(at_cuts[1]).verdict) == "CHALLENGE");
  VQ_CHECK(std::string(verdict_of(at_cuts[2]).verdict) == "ALLOW" && verdict_of(at_cuts[2]).confidence == 1.0 - 0.34);
  const WeightedScore many[] = {{80.0, 0.9}, {45.0, 1.0}, {40.0, 1.0}};
  // 72 + 45 + 40 is 157, held at 100. The confidence stops at 0.95 instead of reaching 1.
  const Verdict capped = verdict_of(many);
  VQ_CHECK(capped.composite == 100.0 && capped.confidence == 0.95);
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
