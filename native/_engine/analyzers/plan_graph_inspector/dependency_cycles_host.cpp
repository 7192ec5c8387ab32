// The cycle check of a plan's host nodes: their ids and dependency lists
// read once, each entry resolved to a node when the walk reaches it
// (dependency_cycles.h).
#include <vector>

#include "_engine/analyzers/plan_graph_inspector/dependency_cycles.h"
#include "_engine/analyzers/plan_graph_inspector/plan_inspector.h"
#include "common/host_ops.h"

namespace vq::plan_graph {

namespace {

// Node ids in first-seen order, each with the dependency list of the last
// node that carries it.
struct DependencyGraph {
  nb::dict index_of;  // id -> position in `dependencies`
  std::vector<nb::list> dependencies;
  std::vector<size_t> entry_counts;

  explicit DependencyGraph(nb::handle nodes) {
    for (nb::handle node : nodes) {
      nb::object id = node["id"];
      // A copy through the host's list(): the nodes may come from a caller,
      // not from the normaliser, and need not hold lists.
      const nb::object depends_on = node["depends_on"];
      nb::list listed(depends_on);
      if (nb::object known = dict_lookup(index_of, id); known.is_valid()) {
        const auto position = nb::cast<size_t>(known);
        entry_counts[position] = listed.size();
        dependencies[position] = std::move(listed);
      } else {
        index_of[id] = nb::int_(dependencies.size());
        entry_counts.push_back(listed.size());
        dependencies.push_back(std::move(listed));
      }
    }
  }

  // The node an entry names: the ids are the text form of whatever the plan
  // gave, so an entry is compared with them as text.
  size_t target(size_t node, size_t entry) const {
    const nb::object named = dependencies[node][entry];
    const nb::str as_text(nb::handle{named});  // str(entry), not a cast
    const nb::object known = dict_lookup(index_of, as_text);
    return known.is_valid() ? nb::cast<size_t>(known) : kNoNode;
  }
};

}  // namespace

bool has_cycle(nb::handle nodes) {
  const DependencyGraph graph(nodes);
  return has_dependency_cycle(graph.entry_counts,
                              [&](size_t node, size_t entry) { return graph.target(node, entry); });
}

}  // namespace vq::plan_graph
