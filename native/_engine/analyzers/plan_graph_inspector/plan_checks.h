// The parts of the plan inspector's judgement that read plain values: the
// points of the plan-level checks (plan_inspector.h lists them), the summary
// search of the hidden-node check and the trend of a session's plans.
// Plain C++.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/text_view.h"

namespace vq::plan_graph {

inline constexpr double kWorstNodeWeight = 0.5;
inline constexpr double kWorstNodeCap = 45.0;
inline constexpr double kUninspectedBatchPoints = 30.0;
inline constexpr double kGuardFirstPoints = 35.0;
inline constexpr double kHiddenNodePoints = 25.0;
inline constexpr double kCyclePoints = 15.0;
inline constexpr double kPrivilegedBatchPoints = 15.0;
inline constexpr double kEscalationPoints = 18.0;
inline constexpr double kScoreCap = 100.0;

// The high fan-out check's points for a plan of `node_count` nodes, from
// `fanout_nodes` (the module's _FANOUT_NODES) on: 10, and half a point for
// each node beyond, at most 20.
double fanout_points(size_t node_count, double fanout_nodes);

// How far a plan's capped score can be trusted, rounded to 3 decimals.
double plan_confidence(double score);

// How many of the dangerous tools' `names` (lower-cased) the approval
// `summary` (lower-cased) never holds, also inside a longer word; every name
// is looked for in one pass of the summary. Linear in the summary and the
// names; the caller may run it without the interpreter lock.
size_t count_unnamed(const std::vector<Text>& names, TextView summary);

// Whether a session's plans keep widening: the newest node count above the
// oldest and, for a window of more than five plans, the three newest summing
// above the three oldest. `counts` is the window, oldest first, not empty.
bool window_is_rising(std::span<const long long> counts);

}  // namespace vq::plan_graph
