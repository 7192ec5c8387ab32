/*
 * Turns what each test counted into a finding, or into none when the evidence stays within the
 * thresholds. The low-bit and DCT tests share one path, from a histogram through the pair test to
 * a p-value scored against two thresholds. The other tests score a size, share or difference
 * directly and carry NaN as their p-value. The functions keep no state; only the DCT test takes
 * two calls, first for the p-value, then for its score.
 */
#include "_engine/analyzers/pixel_residue_audit/findings.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "_engine/analyzers/pixel_residue_audit/statistics.h"
#include "common/numbers.h"

namespace vq::pixel {

namespace {

// The pair test's p-value and how many cells it counted.
struct PairTest {
  double p;
  // Lets dct_p_value drop a fit that rests on fewer than two cells; the low-bit bands do not look
  // at it.
  size_t cells;
};

PairTest pair_test(std::span<const double> pairs) {
  const PairFit fit = pair_chisquare(pairs);
  return PairTest{chi2_pvalue(fit.chi2, pair_dof(fit)), fit.cells};
}

// A pair-test p-value scored against the thresholds; none when it scores nothing.
std::optional<Finding> scored_pair_test(double p, const Threshold& block, const Threshold& challenge,
                                        std::string detail) {
  const double score = pair_test_score(p, block.value, challenge.value);
  if (score <= 0) return std::nullopt;
  // The record keeps 6 decimals of p where the detail shows 4: 0.00004 stays 0.00004 here but
  // reads 0.0000 in the text.
  return Finding{round_to(score, 4), round_to(p, 6), std::move(detail)};
}

}  // namespace

std::optional<Finding> appended_data_finding(ImageFormat format, std::string_view trailer, double min_bytes) {
  if (static_cast<double>(trailer.size()) < min_bytes) return std::nullopt;
  const char* label = trailer_label(trailer);
  std::string detail = std::to_string(trailer.size()) + " bytes appended after " + mime_type(format) + " end marker";
  detail += label != nullptr ? std::string(" \xE2\x80\x94 ") + label + " payload (polyglot)"
                             : std::string(" (unexplained trailer)");
  return Finding{label != nullptr ? 0.9 : 0.55, std::nan(""), std::move(detail)};
}

std::optional<Finding> lsb_band_finding(const Histogram& band, const Threshold& block, const Threshold& challenge) {
  const double p = pair_test(band).p;
  return scored_pair_test(p, block, challenge,
                          "LSB chi-square: p=" + format_fixed(p, 4) + " (threshold_block=" + block.text +
                              ", threshold_challenge=" + challenge.text + ")");
}

std::optional<Finding> alpha_finding(size_t intermediate, size_t samples, double threshold) {
  // No samples make this 0 / 0, a NaN, which the next line turns into no finding. With a threshold
  // of 0.3, 400 of 1000 samples give 0.4 and score 0.4 / 0.8 = 0.5.
  const double ratio = static_cast<double>(intermediate) / static_cast<double>(samples);
  if (!(ratio > threshold)) return std::nullopt;
  return Finding{round_to(std::min(ratio / 0.8, 1.0), 4), std::nan(""),
                 "Alpha channel: " + format_percent(ratio, 1) + " non-trivial values (threshold=" +
                     format_percent(threshold, 0) + ")"};
}

std::optional<Finding> palette_finding(size_t near_pairs, size_t entries) {
  // The floor of 1 keeps a single entry from dividing by zero. Among 256 entries, 64 near pairs
  // give 0.251 and score 0.502; 63 give 0.247 and no finding.
  const double ratio = static_cast<double>(near_pairs) / static_cast<double>(std::max<size_t>(entries - 1, 1));
  if (!(ratio > 0.25)) return std::nullopt;
  return Finding{round_to(std::min(2.0 * ratio, 1.0), 4), std::nan(""),
                 "Palette: " + format_percent(ratio, 1) + " near-duplicate adjacent entries (n=" +
                     std::to_string(entries) + ")"};
}

std::optional<Finding> image_in_image_finding(double full_entropy, double thumb_entropy, const Threshold& threshold) {
  const double diff = full_entropy - thumb_entropy;
  if (!(diff > threshold.value)) return std::nullopt;
  // Scores start just above 0.5 and reach 1 at twice the threshold: with 1.5, a difference of 1.8
  // scores 0.6.
  return Finding{round_to(std::min(diff / (2 * threshold.value), 1.0), 4), std::nan(""),
                 "Entropy diff: full=" + format_fixed(full_entropy, 3) + " bits, thumb=" +
                     format_fixed(thumb_entropy, 3) + " bits, \xCE\x94=" + format_fixed(diff, 3) +
                     " (threshold=" + threshold.text + ")"};
}

std::optional<double> dct_p_value(const CoefficientCounts& counts) {
  if (counts.kept < 100) return std::nullopt;
  // The 31st bin, value 15, would be left without a partner, so only the 30 bins for -15 to 14 are
  // tested.
  const PairTest test = pair_test(std::span<const double>(counts.counts).first(30));
  if (test.cells < 2) return std::nullopt;
  return test.p;
}

std::optional<Finding> dct_finding(double p, size_t ac_count, const Threshold& block, const Threshold& challenge) {
  return scored_pair_test(p, block, challenge,
                          "DCT chi-square: p=" + format_fixed(p, 4) + " (blocks=" + std::to_string(ac_count / 63) +
                              ", ac_coeffs=" + std::to_string(ac_count) + ", threshold_block=" + block.text + ")");
}

}  // namespace vq::pixel
