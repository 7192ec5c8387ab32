// The search is one streaming pass over the matrix. Each dot product keeps
// 16 independent partial sums, which the compiler turns into vector
// registers without reordering any single sum, so the answer does not
// depend on optimisation flags; the partial sums are then added pairwise.
// The kernel is compiled twice (AVX2 and baseline x86-64) and picked when
// the module loads. The search runs on the caller's thread alone: the
// module starts no thread of its own, and callers who want parallel
// searches call from several threads, which the released interpreter lock
// lets run at once.
#include "core/vector_core/unit_rows.h"

#include <cmath>
#include <utility>

namespace vq::vector_core {

namespace {

constexpr size_t kLanes = 16;

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define VQ_VECTOR_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define VQ_VECTOR_KERNEL
#endif

VQ_VECTOR_KERNEL
float dot(const float* a, const float* b, size_t n) {
  float lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) lanes[k] += a[i + k] * b[i + k];
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  for (size_t width = kLanes / 2; width > 0; width /= 2) {
    for (size_t k = 0; k < width; ++k) lanes[k] += lanes[k + width];
  }
  return lanes[0] + tail;
}

}  // namespace

UnitRows::UnitRows(std::vector<float> values, size_t rows, size_t dims)
    : values_(std::move(values)), rows_(rows), dims_(dims) {}

BestRow UnitRows::best_match(const float* query) const {
  const std::vector<float> unit = unit_vector(query, dims_);
  BestRow best{0, dot(values_.data(), unit.data(), dims_)};
  if (std::isnan(best.score)) return best;
  for (size_t row = 1; row < rows_; ++row) {
    const float score = dot(values_.data() + row * dims_, unit.data(), dims_);
    if (std::isnan(score)) return {row, score};
    if (score > best.score) best = {row, score};
  }
  return best;
}

std::vector<float> unit_vector(const float* query, size_t dims) {
  double squares = 0.0;
  for (size_t i = 0; i < dims; ++i) squares += static_cast<double>(query[i]) * query[i];
  double norm = std::sqrt(squares);
  if (norm == 0.0) norm = 1.0;
  std::vector<float> unit(dims);
  for (size_t i = 0; i < dims; ++i) unit[i] = static_cast<float>(query[i] / norm);
  return unit;
}

size_t first_non_finite_row(const float* values, size_t rows, size_t dims) {
  for (size_t row = 0; row < rows; ++row) {
    for (size_t i = 0; i < dims; ++i) {
      if (!std::isfinite(values[row * dims + i])) return row;
    }
  }
  return rows;
}

}  // namespace vq::vector_core
