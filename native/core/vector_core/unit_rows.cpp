// The search is one streaming pass over the matrix. Each dot product keeps
// 16 independent partial sums, which the compiler turns into vector
// registers without reordering any single sum, so the answer does not
// depend on optimisation flags; the partial sums are then added pairwise.
// The kernel is compiled twice (AVX2 and baseline x86-64) and picked when
// the module loads. A large table is split into consecutive row ranges
// searched by one thread each; the ranges' winners are then compared in row
// order, so the answer is the one a single pass gives.
#include "core/vector_core/unit_rows.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

namespace vq::vector_core {

namespace {

constexpr size_t kLanes = 16;

// Below about a megabyte of rows per thread, starting a thread costs more
// than it saves.
constexpr size_t kValuesPerThread = size_t{1} << 18;
constexpr size_t kMaxThreads = 8;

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

// The best of rows [first, last), first < last.
BestRow best_in_range(const float* values, size_t dims, const float* unit, size_t first,
                      size_t last) {
  BestRow best{first, dot(values + first * dims, unit, dims)};
  if (std::isnan(best.score)) return best;
  for (size_t row = first + 1; row < last; ++row) {
    const float score = dot(values + row * dims, unit, dims);
    if (std::isnan(score)) return {row, score};
    if (score > best.score) best = {row, score};
  }
  return best;
}

size_t thread_count(size_t rows, size_t dims) {
  const size_t wanted = rows * std::max<size_t>(dims, 1) / kValuesPerThread;
  const size_t available = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(wanted, 1, std::min({available, kMaxThreads, rows}));
}

}  // namespace

UnitRows::UnitRows(std::vector<float> values, size_t rows, size_t dims)
    : values_(std::move(values)), rows_(rows), dims_(dims) {}

BestRow UnitRows::best_match(const float* query) const {
  const std::vector<float> unit = unit_vector(query, dims_);
  const size_t threads = thread_count(rows_, dims_);
  if (threads == 1) return best_in_range(values_.data(), dims_, unit.data(), 0, rows_);

  std::vector<BestRow> winners(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  const auto search_part = [&](size_t part) {
    const size_t first = rows_ * part / threads, last = rows_ * (part + 1) / threads;
    winners[part] = best_in_range(values_.data(), dims_, unit.data(), first, last);
  };
  size_t started = 1;
  try {
    for (; started < threads; ++started) workers.emplace_back(search_part, started);
  } catch (const std::system_error&) {
    // No thread to be had: this thread searches the parts left over.
  }
  search_part(0);
  for (size_t part = started; part < threads; ++part) search_part(part);
  for (std::thread& worker : workers) worker.join();

  BestRow best = winners[0];
  for (const BestRow& winner : winners) {
    if (std::isnan(best.score)) break;
    if (std::isnan(winner.score) || winner.score > best.score) best = winner;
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
