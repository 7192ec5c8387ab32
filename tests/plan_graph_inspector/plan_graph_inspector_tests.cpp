// Plain C++ tests of the plan inspector's interpreter-free part: the
// dependency walk on node numbers and the checks that read plain values.
// The inspector's answers on host plans are tested by the Python tests
// beside this file.
#include <utility>
#include <vector>

#include "_engine/analyzers/plan_graph_inspector/dependency_cycles.h"
#include "_engine/analyzers/plan_graph_inspector/plan_checks.h"
#include "check.h"

namespace pg = vq::plan_graph;

namespace {

using Edges = std::vector<std::vector<size_t>>;
using Asked = std::vector<std::pair<size_t, size_t>>;

// The walk over `edges`, noting every entry it asks for.
bool cycle_in(const Edges& edges, Asked* asked = nullptr) {
  std::vector<size_t> counts;
  for (const auto& entries : edges) counts.push_back(entries.size());
  return pg::has_dependency_cycle(counts, [&](size_t node, size_t entry) {
    if (asked != nullptr) asked->emplace_back(node, entry);
    return edges[node][entry];
  });
}

}  // namespace

VQ_TEST(dependency_walk_finds_directed_cycles_only) {
  constexpr size_t none = pg::kNoNode;
  VQ_CHECK(!cycle_in({}));
  VQ_CHECK(cycle_in({{0}}));                           // a node that depends on itself
  VQ_CHECK(!cycle_in({{1, 2}, {3}, {3}, {}}));         // a diamond
  VQ_CHECK(cycle_in({{1}, {0}}));
  VQ_CHECK(!cycle_in({{none, 1}, {none}}));            // entries that name no node are skipped
  VQ_CHECK(cycle_in({{}, {2}, {3}, {1}}));             // found from a later root
}

VQ_TEST(dependency_walk_asks_for_entries_in_recursive_order_and_stops_at_a_cycle) {
  Asked asked;
  VQ_CHECK(cycle_in({{1, 2}, {1}, {0}}, &asked));
  VQ_CHECK((asked == Asked{{0, 0}, {1, 0}}));  // 0 -> 1 -> 1: entry (0, 1) never read
  asked.clear();
  VQ_CHECK(!cycle_in({{2}, {2}, {}}, &asked));
  VQ_CHECK((asked == Asked{{0, 0}, {1, 0}}));  // 2 is finished when 1 reaches it
}

VQ_TEST(dependency_walk_follows_chains_longer_than_any_stack) {
  Edges chain(200000);
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i] = {i + 1};
  VQ_CHECK(!cycle_in(chain));
  chain.back() = {0};
  VQ_CHECK(cycle_in(chain));
}

VQ_TEST(hidden_names_are_those_the_summary_never_holds) {
  VQ_CHECK(pg::count_unnamed({U"shell_exec", U"read", U"delete_file"}, U"runs shell_exec and reads a file") == 1);
  VQ_CHECK(pg::count_unnamed({U"shell_exec", U"shell_exec"}, U"reads a file") == 2);  // repeats count each time
  VQ_CHECK(pg::count_unnamed({}, U"anything") == 0);
}

VQ_TEST(session_trend_and_points) {
  auto rising = [](std::vector<long long> counts) { return pg::window_is_rising(counts); };
  VQ_CHECK(rising({10, 20, 30}) && !rising({30, 20, 10}) && !rising({5, 5, 5}));
  VQ_CHECK(!rising({5, 30, 5, 5, 5, 10}));  // newest above oldest, but the three newest sum below the three oldest
  VQ_CHECK(rising({5, 5, 5, 10, 10, 10}));
  VQ_CHECK(pg::fanout_points(25, 25) == 10.0 && pg::fanout_points(26, 25) == 10.5 && pg::fanout_points(45, 25) == 20.0);
  VQ_CHECK(pg::plan_confidence(0) == 0.5 && pg::plan_confidence(35) == 0.675 && pg::plan_confidence(70) == 0.85);
  VQ_CHECK(pg::plan_confidence(90) == 0.95 && pg::plan_confidence(100) == 0.95);
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
