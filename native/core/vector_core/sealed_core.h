// SealedCore: labelled reference embeddings, matched by cosine similarity.
//
// Built once from a reference bundle, the JSON document
//
//   {"embeddings": [{"v": [numbers...], "fam": any, "w": any, "cat": any}, ...],
//    "patterns": any (optional)}
//
// given as UTF-8 bytes or as text. The rows' vectors become a float32
// matrix whose rows numpy scales to unit length (an all-zero row stays
// zero), so `vectors` holds exactly what numpy's row normalisation gives,
// except for rows too small or too large for float32 squares, which are
// scaled in double precision (normalize_rows); the labels are kept as
// parsed. The core never changes afterwards: its fields are read-only and
// `vectors` is a read-only view of its matrix.
//
// `top_match(query)` answers the row of highest cosine similarity as
//   {"score": float, "family", "weight", "opaque": the row's "cat", "idx": int}
// with ties going to the lowest row. The search runs in C++ (unit_rows.h),
// with the interpreter lock released once the table is large enough for a
// release to pay (common/unlocked.h).
//
// Errors, all raised before anything is kept: the host's JSON error for a
// document that is not JSON; KeyError for a missing "embeddings", "v",
// "fam", "w" or "cat" (looked up in that order, "v" of every row first);
// TypeError for an entry that is not an object; numpy's ValueError for
// rows of different lengths or values that are not numbers, and its axis
// error (a ValueError) for an empty "embeddings"; ValueError naming the row
// for a vector holding NaN or an infinity (also a value too large for a
// 32-bit float). A query that is not one-dimensional or whose length is not
// the rows' length raises ValueError.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "core/vector_core/unit_rows.h"

namespace vq::vector_core {

namespace nb = nanobind;

// numpy's row normalisation: `mat` divided row by row by its Euclidean row
// norms (a zero norm counting as 1.0), as a new matrix of the same shape and
// element type. In a float32 matrix, a row of finite values whose float32
// squared length underflows, is subnormal or overflows is divided by its
// norm taken in double precision instead, so that it too reaches unit
// length; every other row is numpy's float32 result bit for bit. numpy's own errors for anything that
// is not a 2-D matrix.
nb::object normalize_rows(nb::handle mat);

class SealedCore {
 public:
  explicit SealedCore(nb::handle bundle_bytes);

  size_t size() const { return table_->rows(); }

  // A read-only (N, d) float32 view of the unit rows, kept alive by `owner`.
  nb::object vectors(nb::handle owner) const;

  nb::dict top_match(nb::handle query_vec) const;

  // The host objects the core holds, for the cycle collector.
  nb::object families, weights, opaque, patterns;
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  std::optional<UnitRows> table_;
};

}  // namespace vq::vector_core
