// Whether the dependency edges of a normalised plan form a directed cycle.
//
// The graph maps each node id to the dependency list of the last node that
// carries it (the id keeps the position of its first occurrence). A
// three-colour depth-first search runs from every id in that order and
// follows a node's dependencies in list order; it answers true on reaching
// an id that is still on the current path. Dependency entries are compared
// with the ids as text, as the ids themselves are the text form of whatever
// the plan gave, so a dependency written as the number 1 names the node
// whose id is 1. Entries that name no node are ignored.
//
// The walk keeps its own stack, so a chain as long as the plan costs no
// native recursion, and it visits ids in the same order a recursive search
// would, which fixes where a failing text conversion surfaces. Cost: linear
// in nodes plus edges.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::plan_graph {

namespace nb = nanobind;

// `nodes` is a list of maps with "id" and "depends_on" entries.
bool has_cycle(nb::handle nodes);

}  // namespace vq::plan_graph
