// Reduces an execution plan, in whatever loose shape a runtime produced it,
// to the one form every check reads.
//
// A plan is a list (or tuple) of node maps, or a map whose node list sits
// under "nodes", "steps" or "calls", with the flags "atomic" / "no_inspect" /
// "atomically" and "parallel" / "concurrent" and the approval text under
// "summary" or "description". Each node map becomes a new map with exactly
// "id", "name", "args", "depends_on" and "wave".
//
// Truthiness picks among alternatives for the node list, the name, the
// summary and the flags; presence decides for "id", the arguments and
// "depends_on", so a present empty or null value wins over a later
// alternative.
//
// The shape of a plan is never rejected: values that are neither maps nor
// lists give no nodes, and non-map entries of the node list are skipped
// (they still count for the "n<index>" ids). Values that must be iterated
// and cannot be (a node list of 5, a "depends_on" of None) raise the host's
// TypeError. Cost: one pass over the node list and each node's dependencies.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::plan_graph {

namespace nb = nanobind;

// (nodes, atomic, parallel, summary): a list of node maps, two bools, a str.
nb::tuple normalise_plan(nb::handle plan);

}  // namespace vq::plan_graph
