// What each test concludes from what it counted, in plain C++: whether it
// signals, with which score and p-value, and the detail text its signal
// carries. The host side (pixel_tests.cpp, audit.cpp) reads the image and its
// tuning constants, counts (pixel_kernels.h) and makes the signal record
// from a Finding.
//
// Every comparison with a threshold is strict and written so that a NaN
// ratio or difference gives no signal. Scores are rounded to 4 decimals and
// p-values to 6, as the records store them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "_engine/analyzers/pixel_residue_audit/appended_data.h"
#include "_engine/analyzers/pixel_residue_audit/pixel_kernels.h"

namespace vq::pixel {

struct Finding {
  double score;
  double p_value;  // NaN for the tests that compute none
  std::string detail;
};

// A tuning constant as the module binds it: its value, and its text as the
// host's str() prints it (an int 128 stays "128") for the details.
struct Threshold {
  double value;
  std::string text;
};

// A trailer of at least `min_bytes` bytes after an image of `format`: 0.9
// with the label of the first trailer-table row found in its first 64
// bytes ("... - ZIP payload (polyglot)"), 0.55 without ("... (unexplained
// trailer)").
std::optional<Finding> appended_data_finding(ImageFormat format, std::string_view trailer, double min_bytes);

// One band of the low-bit test: the pair test of its histogram, scored
// against _P_BLOCK and _P_CHALLENGE; none when it scores nothing.
std::optional<Finding> lsb_band_finding(const Histogram& band, const Threshold& block, const Threshold& challenge);

// The share of `samples` alpha values strictly between 0 and 255 above
// `threshold`; scores the share over 0.8, at most 1.
std::optional<Finding> alpha_finding(size_t intermediate, size_t samples, double threshold);

// The share of the `entries` - 1 neighbouring palette pairs that are near
// duplicates above 0.25; scores twice the share, at most 1.
std::optional<Finding> palette_finding(size_t near_pairs, size_t entries);

// The full image's block entropy above its smoothed copy's by more than
// `threshold` bits; scores the difference over twice the threshold, at most 1.
std::optional<Finding> image_in_image_finding(double full_entropy, double thumb_entropy, const Threshold& threshold);

// The p-value of the pair test over the AC coefficients -15 to 14; none
// below 100 coefficients in that range or when fewer than two cells count.
std::optional<double> dct_p_value(const CoefficientCounts& counts);

// That p-value scored as the low-bit test scores its bands; `ac_count` is
// the number of AC coefficients of all blocks (63 a block).
std::optional<Finding> dct_finding(double p, size_t ac_count, const Threshold& block, const Threshold& challenge);

}  // namespace vq::pixel
