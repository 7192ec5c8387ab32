// The per-sample work of the pixel tests, in plain C++ over the bytes that
// Pillow hands out (samples interleaved pixel by pixel, rows top to bottom).
// Every function is one pass over its input and needs no interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vq::pixel {

using Histogram = std::array<double, 256>;

// One 256-bin histogram per band of `bands` interleaved 8-bit bands.
std::vector<Histogram> band_histograms(std::span<const uint8_t> samples, size_t bands);

// Packs the lowest bit of each of the first 8 * out.size() samples into
// `out`, the first sample's bit as the most significant of a byte.
void pack_low_bits(std::span<const uint8_t> samples, std::span<uint8_t> out);

// How many samples of band `band` (of `bands` interleaved) lie strictly
// between 0 and 255.
size_t count_intermediate(std::span<const uint8_t> samples, size_t bands, size_t band);

// How many neighbouring palette entries (rows of three components) differ
// by at most 2 in every component.
size_t near_duplicate_neighbours(std::span<const int> entries);

// The whole 8 x 8 blocks of a rows x cols plane, level-shifted by -128, one
// after another (64 numbers each, row-major), blocks row by row.
void gather_blocks(std::span<const uint8_t> plane, size_t rows, size_t cols, std::span<double> out);

// The rounded AC coefficients (every coefficient of a block but the
// first) from -15 to 15, a half to even: `counts[v + 15]` and how many
// there were.
struct CoefficientCounts {
  std::array<double, 31> counts{};
  size_t kept = 0;
};
CoefficientCounts ac_coefficient_counts(std::span<const double> blocks);

}  // namespace vq::pixel
