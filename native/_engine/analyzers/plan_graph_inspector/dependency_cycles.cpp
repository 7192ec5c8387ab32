/*
 * Searches the graph depth first with an explicit stack, where gray marks nodes on the current
 * path and black marks finished ones.
 */
#include "_engine/analyzers/plan_graph_inspector/dependency_cycles.h"

#include <cstdint>
#include <vector>

namespace vq::plan_graph {

namespace {

enum class Colour : uint8_t { kWhite, kGray, kBlack };

struct Frame {
  size_t node;
  size_t next_entry;
};

}  // namespace

bool has_dependency_cycle(std::span<const size_t> entry_counts,
                          const std::function<size_t(size_t node, size_t entry)>& target) {
  std::vector<Colour> colour(entry_counts.size(), Colour::kWhite);
  std::vector<Frame> path;
  for (size_t root = 0; root < colour.size(); ++root) {
    if (colour[root] != Colour::kWhite) continue;
    colour[root] = Colour::kGray;
    path.push_back({root, 0});
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next_entry >= entry_counts[frame.node]) {
        // Black nodes are not entered again, so in a diamond 0->1, 0->2, 1->3, 2->3 node 3 is
        // walked once and is no cycle.
        colour[frame.node] = Colour::kBlack;
        path.pop_back();
        continue;
      }
      const size_t next = target(frame.node, frame.next_entry++);
      if (next == kNoNode) continue;
      // Also catches a node that names itself, since it is gray while its own entries are read.
      if (colour[next] == Colour::kGray) return true;
      if (colour[next] == Colour::kWhite) {
        colour[next] = Colour::kGray;
        // This may reallocate `path` and invalidate `frame`, so the entry index is advanced
        // beforehand and `frame` is not used afterwards.
        path.push_back({next, 0});
      }
    }
  }
  return false;
}

}  // namespace vq::plan_graph
