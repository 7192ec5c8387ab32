#include "_engine/analyzers/pixel_residue_audit/statistics.h"

#include <array>
#include <bit>
#include <cstring>
#include <cmath>

namespace vq::pixel {

// Mirrors numpy's pairwise_sum (npy_math, PW_BLOCKSIZE 128): below 8
// elements a plain loop, up to 128 eight interleaved partial sums, above
// that two halves cut at a multiple of 8. A reduction starts from the
// identity 0.0, so the result is 0.0 + the pairwise sum.
namespace {
double pairwise_block(const double* a, size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    std::array<double, 8> r;
    for (size_t j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  size_t half = n / 2;
  half -= half % 8;
  return pairwise_block(a, half) + pairwise_block(a + half, n - half);
}
}  // namespace

double pairwise_sum(std::span<const double> values) {
  return 0.0 + pairwise_block(values.data(), values.size());
}

double normal_sf(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

double chi2_pvalue(double chi2, double dof) {
  if (dof <= 0) return 1.0;
  if (chi2 < 0) return 1.0;
  const double k = dof;
  const double x = std::pow(chi2 / k, 1.0 / 3.0);
  const double mu = 1.0 - 2.0 / (9.0 * k);
  const double sigma = std::sqrt(2.0 / (9.0 * k));
  // The host's division by a zero sigma (2 / 9k underflows for a huge k)
  // raises, and a raised division by zero answers 1.0.
  if (sigma == 0.0) return 1.0;
  const double p = normal_sf((x - mu) / sigma);
  // NaN is not below 1.0, so a NaN p ends as 1.0.
  const double capped = p < 1.0 ? p : 1.0;
  return capped > 0.0 ? capped : 0.0;
}

PairFit pair_chisquare(std::span<const double> pairs) {
  std::vector<double> terms;
  terms.reserve(pairs.size());
  for (size_t row = 0; row + 1 < pairs.size(); row += 2) {
    const double expected = (0.0 + pairs[row] + pairs[row + 1]) / 2.0;
    if (!(expected > 0)) continue;
    for (size_t cell = row; cell < row + 2; ++cell) {
      const double deviation = pairs[cell] - expected;
      terms.push_back(deviation * deviation / expected);
    }
  }
  return PairFit{pairwise_sum(terms), terms.size()};
}

double pair_dof(const PairFit& fit) {
  const double dof = static_cast<double>(fit.cells) - 1.0;
  return dof > 1.0 ? dof : 1.0;
}

double pair_test_score(double p, double p_block, double p_challenge) {
  if (p > 1.0 - p_block) return 1.0;
  const double challenge_floor = 1.0 - p_challenge;
  if (p > challenge_floor) return 0.5 + 0.5 * ((p - challenge_floor) / p_challenge);
  return 0.0;
}

namespace {

uint64_t reversed_bytes(uint64_t word) {
  uint64_t reversed = 0;
  for (int i = 0; i < 8; ++i, word >>= 8) reversed = (reversed << 8) | (word & 0xFF);
  return reversed;
}

// The distinct sample values of one block, ascending, with their counts.
// Counting runs into four interleaved histograms and marks values in a
// byte map, so that runs of one value (smooth areas) do not chain every
// increment through the same counter; only the values present are then
// read and cleared, in ascending order (the order numpy sums the terms).
class BlockHistogram {
 public:
  void add_row(const uint8_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      ++counts_[i & 3][samples[i]];
      seen_[samples[i]] = 1;
    }
  }

  // Calls `visit(count)` for each value present, ascending, and clears.
  template <typename Visit>
  void drain(Visit&& visit) {
    // Eight marks a word: the lowest set bit of a little-endian word
    // belongs to the lowest value marked in it.
    for (size_t chunk = 0; chunk < 32; ++chunk) {
      uint64_t marks;
      std::memcpy(&marks, seen_.data() + chunk * 8, 8);
      if (marks == 0) continue;
      if constexpr (std::endian::native == std::endian::big) marks = reversed_bytes(marks);
      for (; marks != 0; marks &= marks - 1) {
        const size_t value = chunk * 8 + static_cast<size_t>(std::countr_zero(marks)) / 8;
        visit(counts_[0][value] + counts_[1][value] + counts_[2][value] + counts_[3][value]);
        counts_[0][value] = counts_[1][value] = counts_[2][value] = counts_[3][value] = 0;
      }
      std::memset(seen_.data() + chunk * 8, 0, 8);
    }
  }

 private:
  std::array<std::array<uint64_t, 256>, 4> counts_{};
  std::array<uint8_t, 256> seen_{};
};

}  // namespace

std::vector<double> block_entropies(const uint8_t* samples, size_t rows, size_t cols, size_t depth,
                                    size_t block, const std::vector<double>& plogp) {
  std::vector<double> entropies;
  if (block == 0 || rows < block || cols < block) return entropies;
  const size_t row_stride = cols * depth;
  entropies.reserve((rows / block) * (cols / block));
  BlockHistogram histogram;
  std::vector<double> terms;
  terms.reserve(256);
  for (size_t top = 0; top + block <= rows; top += block) {
    for (size_t left = 0; left + block <= cols; left += block) {
      for (size_t y = top; y < top + block; ++y) {
        histogram.add_row(samples + y * row_stride + left * depth, block * depth);
      }
      terms.clear();
      histogram.drain([&](uint64_t count) { terms.push_back(plogp[count]); });
      entropies.push_back(-pairwise_sum(terms));
    }
  }
  return entropies;
}

}  // namespace vq::pixel
