// Mean 8 x 8 block entropy of an image plane for the image-in-image test
// (statistics.h holds the counting; this is its host side).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <vector>

namespace vq::pixel {

namespace nb = nanobind;

// The p*log2(p) terms of an 8 x 8 block of a plane, which every plane
// measure below counts with: made by the host's numpy (so it needs the
// interpreter lock), once for all the planes of an image.
std::vector<double> plane_plogp_table();

// Mean block entropy, in bits, of a rows x cols plane of 8-bit samples;
// `plogp` is plane_plogp_table().
double plane_block_entropy(const uint8_t* samples, size_t rows, size_t cols, const std::vector<double>& plogp);

// The same, the blocks measured on a second thread (for a small plane, or
// when no thread can be made, at get()) so that the caller can go on
// meanwhile, for instance with Pillow's resampling, which runs without the
// interpreter lock. The plane and the table must outlive get(), which the
// caller calls holding the interpreter lock: it waits without it, then takes
// the mean.
class PendingBlockEntropy {
 public:
  PendingBlockEntropy(const uint8_t* samples, size_t rows, size_t cols, const std::vector<double>& plogp);
  double get();

 private:
  size_t samples_;  // the plane's, the work a wait stands for
  std::future<std::vector<double>> entropies_;
};

// _block_entropy(arr, block_size): `arr` a numpy array of at least two
// dimensions (rows, columns, then any per-pixel dimensions), its samples
// taken as unsigned 8-bit integers. ValueError for fewer than two
// dimensions or a zero block size; 0.0 when no whole block fits or the
// array holds no sample (a further side of 0), at once.
double block_entropy(nb::handle arr, long block_size);

}  // namespace vq::pixel
