// The statistics under the image tests, in plain C++ over plain numbers.
//
// Every sum here is numpy's pairwise sum (blocks of 8 partial sums, halves
// above 128 elements), the order numpy adds in, so that a statistic rounded
// for a record equals what the same formula written with numpy gives. The
// sums here hold at most 256 terms; a longer reduction numpy cuts into
// chunks whose length changed between its releases, so longer ones are left
// to the host's numpy (block_entropy.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vq::pixel {

// numpy's np.add.reduce over a contiguous float64 vector.
double pairwise_sum(std::span<const double> values);

// P(Z > z) for a standard normal Z: 0.5 * erfc(z / sqrt(2)). NaN for NaN.
double normal_sf(double z);

// Upper tail of a chi-square statistic by the Wilson-Hilferty cube-root
// approximation (about +-0.01 from 5 degrees of freedom on). 1.0, meaning
// no evidence, for dof <= 0, a negative or NaN statistic; never NaN.
double chi2_pvalue(double chi2, double dof);

// Goodness of fit of value pairs to their pair means: `pairs` holds rows of
// two counts; rows whose mean is 0 drop out. `cells` is the number of
// cells that counted (twice the rows kept).
struct PairFit {
  double chi2 = 0.0;
  size_t cells = 0;
};
PairFit pair_chisquare(std::span<const double> pairs);

// The degrees of freedom of a fit: counted cells - 1, at least 1.
double pair_dof(const PairFit& fit);

// Score of a pair-test p-value. Embedding random low bits evens out the
// two counts of every pair, which drives the statistic down and p towards
// 1; so p above 1 - `p_block` scores 1.0, p above 1 - `p_challenge` scores
// from 0.5 up to 0.9, and anything else 0.0 (no signal).
double pair_test_score(double p, double p_block, double p_challenge);

// Shannon entropy, in bits, of each whole `block` x `block` block of a
// plane of `rows` x `cols` pixels with `depth` 8-bit samples each, stored
// row-major; the blocks in row-major order, none when no whole block fits.
// `plogp[k]` is p*log2(p) for p = k / samples-per-block, made by the caller
// with the host's numerical library so the terms match it bit for bit.
// `depth` is above 0 (a plane without samples has empty blocks, whose
// entropies the caller need not walk). Cost: one pass over the blocks.
std::vector<double> block_entropies(const uint8_t* samples, size_t rows, size_t cols, size_t depth,
                                    size_t block, const std::vector<double>& plogp);

}  // namespace vq::pixel
