#include "_engine/analyzers/pixel_residue_audit/block_entropy.h"

#include <cstring>
#include <optional>

#include "_engine/analyzers/pixel_residue_audit/audit.h"
#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"
#include "_engine/analyzers/pixel_residue_audit/statistics.h"
#include "common/host_ops.h"

namespace vq::pixel {

namespace {

constexpr size_t kPlaneBlock = 8;

// p*log2(p) for p = k / samples, k = 0..samples (0 at k = 0), computed by
// numpy's log2 so that entropies match a numpy formulation bit for bit.
std::vector<double> plogp_table(size_t samples) {
  nb::object np = module_globals().get("np");
  nb::object p = np.attr("arange")(1, samples + 1) / nb::int_(samples);
  nb::object terms = np.attr("ascontiguousarray")(p * np.attr("log2")(p), "float64");
  HostBuffer buffer(terms);
  std::vector<double> table(samples + 1, 0.0);
  const double* values = reinterpret_cast<const double*>(buffer.data());
  for (size_t k = 1; k <= samples; ++k) table[k] = values[k - 1];
  return table;
}

// The product of the sides after the first two; none when it exceeds
// size_t. A zero side makes it 0 whatever the others are: such an array
// holds no sample at all.
std::optional<size_t> samples_per_pixel(nb::handle shape, size_t dims) {
  size_t depth = 1;
  bool beyond_size_t = false;
  for (size_t d = 2; d < dims; ++d) {
    const size_t side = static_cast<size_t>(as_integer(shape[d], "array dimension"));
    if (side == 0) return 0;
    beyond_size_t = beyond_size_t || __builtin_mul_overflow(depth, side, &depth);
  }
  if (beyond_size_t) return std::nullopt;
  return depth;
}

// The mean of per-block entropies as numpy's mean takes it (0.0 for none).
// numpy adds a long array in chunks whose length changed between its
// releases (8192 elements, np.getbufsize(), before 2.3; the whole array
// after), so the host's own numpy adds them. Needs the interpreter lock.
double numpy_mean(const std::vector<double>& entropies) {
  if (entropies.empty()) return 0.0;
  nb::object np = module_globals().get("np");
  nb::object values = np.attr("empty")(entropies.size(), "float64");
  HostBuffer buffer(values, /*writable=*/true);
  std::memcpy(buffer.mutable_data(), entropies.data(), entropies.size() * sizeof(double));
  return as_double(np.attr("mean")(values));
}

}  // namespace

std::vector<double> plane_plogp_table() { return plogp_table(kPlaneBlock * kPlaneBlock); }

double plane_block_entropy(const uint8_t* samples, size_t rows, size_t cols, const std::vector<double>& plogp) {
  return numpy_mean(
      pixel_work(rows * cols, [&] { return block_entropies(samples, rows, cols, 1, kPlaneBlock, plogp); }));
}

PendingBlockEntropy::PendingBlockEntropy(const uint8_t* samples, size_t rows, size_t cols,
                                         const std::vector<double>& plogp)
    : samples_(rows * cols) {
  // Below about 256 x 256 pixels starting a thread costs more than it hides.
  constexpr size_t kThreadedPixels = size_t{1} << 16;
  const std::launch policy = rows * cols >= kThreadedPixels ? std::launch::async | std::launch::deferred
                                                            : std::launch::deferred;
  entropies_ = std::async(policy, [samples, rows, cols, &plogp] {
    return block_entropies(samples, rows, cols, 1, kPlaneBlock, plogp);
  });
}

double PendingBlockEntropy::get() {
  return numpy_mean(pixel_work(samples_, [&] { return entropies_.get(); }));
}

double block_entropy(nb::handle arr, long block_size) {
  nb::object shape = arr.attr("shape");
  const std::vector<nb::object> sides = unpack(shape[nb::slice(0, 2, 1)], 2);  // h, w = arr.shape[:2]
  if (block_size == 0) raise_error(PyExc_ValueError, "range() arg 3 must not be zero");
  const size_t rows = static_cast<size_t>(as_integer(sides[0], "array dimension"));
  const size_t cols = static_cast<size_t>(as_integer(sides[1], "array dimension"));
  const size_t dims = nb::len(shape);
  if (block_size < 0) return 0.0;
  const size_t block = static_cast<size_t>(block_size);
  if (rows < block || cols < block) return 0.0;
  const char* unfilled = "the array's samples do not fill its shape";
  const std::optional<size_t> depth = samples_per_pixel(shape, dims);
  if (!depth) raise_error(PyExc_ValueError, unfilled);

  nb::object np = module_globals().get("np");
  nb::object bytes = np.attr("ascontiguousarray")(arr.attr("astype")(np.attr("uint8")));
  HostBuffer samples(bytes);
  if (!holds_exactly(samples, {rows, cols, *depth})) raise_error(PyExc_ValueError, unfilled);
  // Without samples every block's entropy is an empty sum, 0, and so is
  // their mean: answered without walking blocks that hold nothing.
  if (*depth == 0) return 0.0;
  const std::vector<double> table = plogp_table(block * block * *depth);
  return numpy_mean(pixel_work(
      samples.size(), [&] { return block_entropies(samples.data(), rows, cols, *depth, block, table); }));
}

}  // namespace vq::pixel
