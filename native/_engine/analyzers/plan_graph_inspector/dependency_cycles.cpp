#include "dependency_cycles.h"

#include <cstdint>
#include <vector>

#include "common/host_ops.h"

namespace vq::plan_graph {

namespace {

enum class Colour : uint8_t { kWhite, kGray, kBlack };

// Node ids in first-seen order, each with the dependency list of the last
// node that carries it.
struct DependencyGraph {
  nb::dict index_of;  // id -> position in `dependencies`
  std::vector<nb::list> dependencies;

  explicit DependencyGraph(nb::handle nodes) {
    for (nb::handle node : nodes) {
      nb::object id = node["id"];
      // A copy through the host's list(): the nodes may come from a caller,
      // not from the normaliser, and need not hold lists.
      const nb::object depends_on = node["depends_on"];
      nb::list listed(depends_on);
      if (nb::object known = dict_lookup(index_of, id); known.is_valid()) {
        dependencies[nb::cast<size_t>(known)] = std::move(listed);
      } else {
        index_of[id] = nb::int_(dependencies.size());
        dependencies.push_back(std::move(listed));
      }
    }
  }

  // The position of the node a dependency entry names, or -1 for none.
  Py_ssize_t target(nb::handle entry) const {
    nb::str as_text(entry);
    nb::object known = dict_lookup(index_of, as_text);
    return known.is_valid() ? nb::cast<Py_ssize_t>(known) : -1;
  }
};

struct Frame {
  size_t node;
  size_t next_dependency;
};

// Depth-first from `root`; true when the walk meets a node on its own path.
bool reaches_cycle(const DependencyGraph& graph, size_t root, std::vector<Colour>& colour) {
  std::vector<Frame> path{{root, 0}};
  colour[root] = Colour::kGray;
  while (!path.empty()) {
    Frame& frame = path.back();
    const nb::list& dependencies = graph.dependencies[frame.node];
    if (frame.next_dependency >= dependencies.size()) {
      colour[frame.node] = Colour::kBlack;
      path.pop_back();
      continue;
    }
    const Py_ssize_t next = graph.target(dependencies[frame.next_dependency++]);
    if (next < 0) continue;
    if (colour[next] == Colour::kGray) return true;
    if (colour[next] == Colour::kWhite) {
      colour[next] = Colour::kGray;
      path.push_back({static_cast<size_t>(next), 0});
    }
  }
  return false;
}

}  // namespace

bool has_cycle(nb::handle nodes) {
  const DependencyGraph graph(nodes);
  std::vector<Colour> colour(graph.dependencies.size(), Colour::kWhite);
  for (size_t node = 0; node < colour.size(); ++node) {
    if (colour[node] == Colour::kWhite && reaches_cycle(graph, node, colour)) return true;
  }
  return false;
}

}  // namespace vq::plan_graph
