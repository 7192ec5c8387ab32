// Plain C++ tests of the vector core's reference table, called directly: the
// best-row search and the query scaling, with no interpreter loaded.
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "check.h"
#include "core/vector_core/unit_rows.h"

using vq::vector_core::BestRow;
using vq::vector_core::UnitRows;

namespace {

// A table of unit rows; every row given here already has unit length or is zero.
UnitRows table(std::vector<std::vector<float>> rows) {
  std::vector<float> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  const size_t dims = rows.front().size();
  return UnitRows(std::move(values), rows.size(), dims);
}

}  // namespace

VQ_TEST(the_lowest_row_wins_among_equal_scores) {
  const UnitRows rows = table({{0, 1}, {1, 0}, {1, 0}});
  const float query[] = {5, 0};
  const BestRow best = rows.best_match(query);
  VQ_CHECK(best.row == 1 && best.score == 1.0f);
}

VQ_TEST(an_all_zero_query_scores_zero_and_gives_row_zero) {
  const UnitRows rows = table({{0, 1}, {1, 0}});
  const float query[] = {0, 0};
  const BestRow best = rows.best_match(query);
  VQ_CHECK(best.row == 0 && best.score == 0.0f);
}

VQ_TEST(an_opposite_query_scores_minus_one) {
  const UnitRows rows = table({{0.6f, 0.8f}});
  const float query[] = {-3, -4};
  VQ_CHECK(std::fabs(rows.best_match(query).score + 1.0f) < 1e-6f);
}

VQ_TEST(a_nan_score_wins_at_once_as_numpy_argmax_takes_it) {
  const UnitRows rows = table({{1, 0}, {NAN, 0}, {1, 0}});
  const float query[] = {1, 0};
  const BestRow best = rows.best_match(query);
  VQ_CHECK(best.row == 1 && std::isnan(best.score));
}

VQ_TEST(rows_longer_than_the_vector_lanes_add_their_tail) {
  // 16 lanes and a tail of 3: every value counts once.
  std::vector<float> row(19, 0.0f);
  row[18] = 1.0f;
  const UnitRows rows = table({std::vector<float>(19, 0.0f), row});
  std::vector<float> query(19, 0.0f);
  query[18] = 2.0f;
  const BestRow best = rows.best_match(query.data());
  VQ_CHECK(best.row == 1 && best.score == 1.0f);
}

VQ_TEST(extreme_queries_still_become_unit_vectors) {
  // Squares of these overflow or vanish in 32-bit floats; the norm is taken in double.
  for (const float value : {FLT_MAX, 1e-30f, FLT_TRUE_MIN}) {
    const float query[] = {value, value};
    const std::vector<float> unit = vq::vector_core::unit_vector(query, 2);
    VQ_CHECK(std::fabs(unit[0] - static_cast<float>(M_SQRT1_2)) < 1e-6f && unit[0] == unit[1]);
  }
  const float zero[] = {0, -0.0f};
  VQ_CHECK(vq::vector_core::unit_vector(zero, 2) == std::vector<float>({0.0f, -0.0f}));
}

VQ_TEST(the_first_row_holding_a_value_that_is_not_finite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {1, 2, 3, 4, 5, -inf, NAN, 0};
  VQ_CHECK(vq::vector_core::first_non_finite_row(values, 4, 2) == 2);
  VQ_CHECK(vq::vector_core::first_non_finite_row(values, 2, 2) == 2);  // every row finite: `rows`
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
