#include "_engine/analyzers/pixel_residue_audit/pixel_kernels.h"

#include <algorithm>
#include <cstdlib>

namespace vq::pixel {

std::vector<Histogram> band_histograms(std::span<const uint8_t> samples, size_t bands) {
  // Integer counts first: exact, and cheaper than doubles per sample.
  std::vector<std::array<uint64_t, 256>> counts(bands);
  for (auto& band : counts) band.fill(0);
  const size_t pixels = samples.size() / bands;
  for (size_t i = 0; i < pixels; ++i) {
    for (size_t band = 0; band < bands; ++band) ++counts[band][samples[i * bands + band]];
  }
  std::vector<Histogram> histograms(bands);
  for (size_t band = 0; band < bands; ++band) {
    for (size_t value = 0; value < 256; ++value) {
      histograms[band][value] = static_cast<double>(counts[band][value]);
    }
  }
  return histograms;
}

void pack_low_bits(std::span<const uint8_t> samples, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* bits = samples.data() + i * 8;
    uint8_t byte = 0;
    for (size_t j = 0; j < 8; ++j) byte = static_cast<uint8_t>((byte << 1) | (bits[j] & 1));
    out[i] = byte;
  }
}

size_t count_intermediate(std::span<const uint8_t> samples, size_t bands, size_t band) {
  size_t count = 0;
  for (size_t i = band; i < samples.size(); i += bands) count += (samples[i] != 0 && samples[i] != 255);
  return count;
}

size_t near_duplicate_neighbours(std::span<const int> entries) {
  size_t near = 0;
  for (size_t at = 3; at + 2 < entries.size(); at += 3) {
    int largest = 0;
    for (size_t c = 0; c < 3; ++c) largest = std::max(largest, std::abs(entries[at + c] - entries[at + c - 3]));
    near += largest < 3;
  }
  return near;
}

void gather_blocks(std::span<const uint8_t> plane, size_t rows, size_t cols, std::span<double> out) {
  double* next = out.data();
  for (size_t top = 0; top + 8 <= rows; top += 8) {
    for (size_t left = 0; left + 8 <= cols; left += 8) {
      for (size_t y = top; y < top + 8; ++y) {
        const uint8_t* line = plane.data() + y * cols + left;
        for (size_t x = 0; x < 8; ++x) *next++ = static_cast<double>(line[x]) - 128.0;
      }
    }
  }
}

namespace {

// Nearest integer, a half to even, as numpy rounds, for |x| below 2^51:
// adding 1.5 * 2^52 leaves no bits below the units, so the sum is rounded
// by the processor's default mode, ties to even. Inline, where
// std::nearbyint is a library call on the baseline instruction set. (The
// tree builds without fast-math, so the compiler keeps both operations.)
double round_half_even(double x) {
  constexpr double kShift = 6755399441055744.0;
  return (x + kShift) - kShift;
}

}  // namespace

CoefficientCounts ac_coefficient_counts(std::span<const double> blocks) {
  CoefficientCounts result;
  std::array<uint64_t, 31> counts{};
  for (size_t block = 0; block + 64 <= blocks.size(); block += 64) {
    for (size_t at = block + 1; at < block + 64; ++at) {  // all but the DC coefficient
      // Only coefficients strictly inside +-15.5 round into -15..15
      // (15.5 itself rounds to 16).
      const double value = blocks[at];
      if (!(value > -15.5 && value < 15.5)) continue;
      ++counts[static_cast<size_t>(static_cast<int>(round_half_even(value)) + 15)];
      ++result.kept;
    }
  }
  for (size_t bin = 0; bin < counts.size(); ++bin) result.counts[bin] = static_cast<double>(counts[bin]);
  return result;
}

}  // namespace vq::pixel
