#include "core/vector_core/sealed_core.h"

#include <nanobind/ndarray.h>

#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/unlocked.h"

namespace vq::vector_core {

using namespace nb::literals;

namespace {

using FloatMatrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FloatVector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

HostCache numpy_cache;
HostCache json_loads_cache;

nb::handle numpy() {
  return numpy_cache.get([] { return host_module("numpy"); });
}

nb::handle json_loads() {
  return json_loads_cache.get([] { return host_attr("json", "loads"); });
}

// `container[key]`, answered by the container as the host's subscript does:
// KeyError for a missing key, TypeError for something that is not a map.
nb::object item(nb::handle container, const char* key) {
  return steal_or_raise(PyObject_GetItem(container.ptr(), nb::str(key).ptr()));
}

// One pass over the entries, taking `key` of each.
nb::list column(nb::handle entries, const char* key) {
  nb::list values;
  for (nb::handle entry : entries) values.append(item(entry, key));
  return values;
}

// A row whose values overflow or are NaN would beat or poison every query.
void refuse_non_finite_rows(const FloatMatrix& matrix) {
  const size_t rows = matrix.shape(0);
  const size_t row = first_non_finite_row(matrix.data(), rows, matrix.shape(1));
  if (row == rows) return;
  raise_error(PyExc_ValueError, "embeddings row %zu: the vector holds a value that is not a finite 32-bit float", row);
}

UnitRows copy_rows(const FloatMatrix& unit) {
  const size_t rows = unit.shape(0), dims = unit.shape(1);
  std::vector<float> values(unit.data(), unit.data() + rows * dims);
  return UnitRows(std::move(values), rows, dims);
}

FloatVector query_values(nb::handle query_vec, size_t dims) {
  nb::object query = numpy().attr("asarray")(query_vec, "dtype"_a = numpy().attr("float32"), "order"_a = "C");
  if (nb::cast<size_t>(query.attr("ndim")) != 1) {
    raise_error(PyExc_ValueError, "the query must be a one-dimensional sequence of numbers");
  }
  FloatVector values = nb::cast<FloatVector>(query);
  if (values.shape(0) != dims) {
    raise_error(PyExc_ValueError, "the query has %zu values, the reference vectors have %zu", values.shape(0), dims);
  }
  return values;
}

// numpy's row norm of a float32 matrix sums float32 squares. A value below
// about 1e-19 squares to a subnormal number or to 0: such a row ends up off
// unit length (a row [7.5e-23] scores 1.0018 against [1.0]) or not scaled at
// all ([1e-23] stays 1e-23). A value above about 1.8e19 (or many a little
// below) makes the sum overflow: the norm is infinite and the row becomes
// all zeros ([2e19] scores 0.0 against [1.0]). These are the rows whose norm
// is below the square root of the smallest normal float32, 2^-63, or
// infinite while every value is finite (a row holding an infinity or a NaN
// keeps numpy's result): their indices, for a float32 matrix.
nb::object rows_off_float32_squares(nb::handle mat, nb::handle norms) {
  if (!norms.attr("dtype").equal(numpy().attr("float32"))) return numpy().attr("empty")(0, "dtype"_a = "intp");
  nb::object off = numpy().attr("flatnonzero")(
      numpy().attr("logical_or")(numpy().attr("less")(norms, std::sqrt(FLT_MIN)), numpy().attr("isinf")(norms)));
  if (nb::len(off) == 0) return off;
  nb::object finite = numpy().attr("isfinite")(numpy().attr("asarray")(mat)[off]).attr("all")("axis"_a = 1);
  return off[finite];
}

// Those rows divided by their norm taken in double precision, so that they
// reach unit length too; an all-zero row among them stays zero.
void rescale_in_double(nb::handle mat, nb::handle rows, nb::handle unit) {
  nb::object wide = numpy().attr("asarray")(mat)[rows].attr("astype")(numpy().attr("float64"));
  nb::object wide_norms = numpy().attr("linalg").attr("norm")(wide, "axis"_a = 1, "keepdims"_a = true);
  wide_norms[numpy().attr("equal")(wide_norms, 0)] = nb::float_(1.0);
  unit[rows] = wide / wide_norms;
}

}  // namespace

nb::object normalize_rows(nb::handle mat) {
  nb::object norms = numpy().attr("linalg").attr("norm")(mat, "axis"_a = 1, "keepdims"_a = true);
  nb::object off_squares = rows_off_float32_squares(mat, norms);
  norms[numpy().attr("equal")(norms, 0)] = nb::float_(1.0);
  nb::object unit = mat / norms;
  if (nb::len(off_squares) > 0) rescale_in_double(mat, off_squares, unit);
  return unit;
}

SealedCore::SealedCore(nb::handle bundle_bytes) {
  nb::object document = json_loads()(bundle_bytes);
  nb::object entries = item(document, "embeddings");
  nb::object matrix = numpy().attr("array")(column(entries, "v"), "dtype"_a = numpy().attr("float32"));
  const bool flat_rows = nb::cast<size_t>(matrix.attr("ndim")) == 2;
  if (flat_rows) refuse_non_finite_rows(nb::cast<FloatMatrix>(matrix));
  nb::object unit = normalize_rows(matrix);  // numpy's axis error for no rows
  if (!flat_rows) raise_error(PyExc_ValueError, "each \"v\" must be a flat list of numbers");

  nb::list fams = column(entries, "fam");
  nb::list wts = column(entries, "w");
  nb::list cats = column(entries, "cat");
  nb::object pats = dict_lookup(document, nb::str("patterns"));
  table_.emplace(copy_rows(nb::cast<FloatMatrix>(unit)));
  families = std::move(fams);
  weights = std::move(wts);
  opaque = std::move(cats);
  patterns = pats.is_valid() ? std::move(pats) : nb::dict();
}

nb::object SealedCore::vectors(nb::handle owner) const {
  const size_t shape[2] = {table_->rows(), table_->dims()};
  return nb::cast(nb::ndarray<nb::numpy, const float, nb::ndim<2>>(table_->data(), 2, shape, owner));
}

nb::dict SealedCore::top_match(nb::handle query_vec) const {
  if (!families.is_valid()) raise_error(PyExc_ReferenceError, "the core was cleared by the cycle collector");
  FloatVector query = query_values(query_vec, table_->dims());
  const BestRow best =
      unlocked_if_long(table_->rows() * table_->dims(), [&] { return table_->best_match(query.data()); });
  nb::dict match;
  match["score"] = nb::float_(static_cast<double>(best.score));
  match["family"] = families[best.row];
  match["weight"] = weights[best.row];
  match["opaque"] = opaque[best.row];
  match["idx"] = nb::int_(best.row);
  return match;
}

int SealedCore::traverse(visitproc visit, void* arg) const {
  Py_VISIT(families.ptr());
  Py_VISIT(weights.ptr());
  Py_VISIT(opaque.ptr());
  Py_VISIT(patterns.ptr());
  return 0;
}

void SealedCore::clear() {
  families.reset();
  weights.reset();
  opaque.reset();
  patterns.reset();
}

}  // namespace vq::vector_core
