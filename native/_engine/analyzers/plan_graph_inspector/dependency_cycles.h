// Whether the dependency edges of a plan's nodes form a directed cycle.
//
// Nodes are numbered in the order their ids first appear; each has the
// dependency entries of the last node that carries its id. A three-colour
// depth-first search runs from every node in that order and follows a
// node's entries in list order; it answers true on reaching a node that is
// still on the current path. An entry that names no node is skipped.
//
// The walk asks `target(node, entry)` for the node an entry names only when
// it reaches that entry, in the order a recursive search would, so a caller
// whose answer may fail (the host's text form of an entry, a map lookup)
// fails exactly where such a search would, and a cycle found before that
// entry answers without asking it. It keeps its own stack, so a chain as
// long as the plan costs no native recursion. Cost: linear in nodes plus
// edges, one `target` call an edge at most. Plain C++.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace vq::plan_graph {

inline constexpr size_t kNoNode = static_cast<size_t>(-1);

// `entry_counts[node]` is the number of dependency entries of each node;
// `target(node, entry)` is the node that entry names, or kNoNode.
bool has_dependency_cycle(std::span<const size_t> entry_counts,
                          const std::function<size_t(size_t node, size_t entry)>& target);

}  // namespace vq::plan_graph
