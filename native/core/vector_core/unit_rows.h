// The reference table of the vector core as plain C++: N rows of d 32-bit
// floats, each already scaled to unit length (an all-zero row stays zero),
// and the best-row search over them. Knows no interpreter, so the search can
// run with the interpreter lock released.
//
// Cost of a search: one pass over the N x d matrix (memory bound) plus d
// operations for the query. The table never changes after construction, so
// any number of threads may search it at once.
#pragma once

#include <cstddef>
#include <vector>

namespace vq::vector_core {

struct BestRow {
  size_t row;
  float score;  // cosine similarity, computed in 32-bit floats
};

class UnitRows {
 public:
  // `values` holds the rows one after the other (row-major), rows * dims
  // values; rows >= 1.
  UnitRows(std::vector<float> values, size_t rows, size_t dims);

  size_t rows() const { return rows_; }
  size_t dims() const { return dims_; }
  const float* data() const { return values_.data(); }

  // The row most similar to `query` (dims() values, any length, not
  // modified): the query is scaled to unit length (an all-zero query stays
  // zero, so every score is 0), each row scores its dot product with it,
  // and the highest score wins, the lowest row among equals. A NaN score
  // counts as the highest, as the first NaN in numpy's argmax does.
  BestRow best_match(const float* query) const;

 private:
  std::vector<float> values_;
  size_t rows_;
  size_t dims_;
};

// `query` scaled by its Euclidean norm. The norm and the division are taken
// in double precision, so a query of very large or very small values still
// becomes a unit vector instead of overflowing or vanishing in 32-bit floats.
std::vector<float> unit_vector(const float* query, size_t dims);

// The row of `values` (rows x dims, row-major) holding its first value that
// is NaN or infinite, or `rows` when every value is finite.
size_t first_non_finite_row(const float* values, size_t rows, size_t dims);

}  // namespace vq::vector_core
