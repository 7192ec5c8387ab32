/*
 * Scores a whole execution plan and returns a result record. The plan is normalised, each node
 * goes through the validator into one set of findings, and the plan checks turn those findings
 * into points and signals; the session trajectory is added last, and the capped total gives
 * verdict and confidence. Steps that a host may replace are reached through the StepCalls taken at
 * the start of an analysis. The module state must be loaded and the replaceable steps noted before
 * the first analysis.
 */
#include "_engine/analyzers/plan_graph_inspector/plan_inspector.h"

#include <algorithm>
#include <string>
#include <vector>

#include "_engine/analyzers/plan_graph_inspector/module_state.h"
#include "_engine/analyzers/plan_graph_inspector/plan_checks.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"
#include "common/text.h"
#include "common/unlocked.h"

namespace vq::plan_graph {

namespace {

constexpr size_t kReasoningSignals = 5;

// Filled by note_replaceable_steps and dereferenced by analyze_plan, so the class must be noted
// before a plan is analysed.
HostOnce<ReplaceableMethods> replaceable;

nb::tuple as_tuple(const std::vector<nb::object>& values) {
  nb::tuple tuple = steal_or_raise<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  // PyTuple_SET_ITEM takes over a reference and checks nothing. The extra count is the tuple's
  // own, since `values` still releases its references when it is destroyed.
  for (size_t i = 0; i < values.size(); ++i) PyTuple_SET_ITEM(tuple.ptr(), i, values[i].inc_ref().ptr());
  return tuple;
}

// The wave when the plan gives one (0 is a real wave), else the position.
nb::object order_of(nb::handle node, size_t position) {
  // The wave stays a host object, so orders are later compared by the host's rules, and waves that
  // cannot be compared raise its error.
  nb::object wave = node["wave"];
  return wave.is_none() ? nb::object(nb::int_(position)) : wave;
}

// What per-call validation found across the plan's nodes.
struct NodeFindings {
  nb::list dangerous_ids;
  std::vector<nb::object> dangerous_names;  // each dangerous node's own name
  nb::dict node_verdicts;
  nb::list guard_orders;  // orders of the nodes that match the guard pattern
  // The highest risk among all validated nodes, dangerous or not; apply_plan_checks reads it only
  // when at least one node is dangerous.
  nb::object worst_node_score = nb::float_(0.0);
  size_t unvalidated = 0;
};

bool is_dangerous_verdict(nb::handle verdict) {
  return verdict.equal(nb::str("BLOCK")) || verdict.equal(nb::str("CHALLENGE"));
}

// Whether `blob` asks to disable a guard. The host pattern decides; it runs
// only when the text holds a literal that every match holds, which most
// node texts do not.
bool names_guard_disabling(nb::handle blob) {
  // The prefilter was built from one pattern, hence index 0. The order of the two tests matters
  // for cost only: a text without a candidate literal never reaches the regex.
  return state().guard_prefilter.candidates(blob)[0] && state().guard_disable.contains(blob);
}

void inspect_node(nb::handle validator, nb::handle node, size_t position, NodeFindings& findings) {
  nb::object name = node["name"];
  // Only the validate call is covered by the handler. Errors from reading the node before it, or
  // the result's attributes after it, reach the caller.
  nb::object args = node["args"];
  // A node the validator fails on is counted and skipped, not the plan.
  nb::object result = on_exception([&] { return nb::object(validator.attr("validate")(name, args)); },
                                   [&](nb::python_error& error) {
                                     state().logger.debug("PlanGraphInspector: node validate error: %s",
                                                          error.value());
                                     // An invalid object marks the failure. It differs from a None
                                     // returned by the validator, which would go on and raise at
                                     // the attribute reads below.
                                     return nb::object();
                                   });
  if (!result.is_valid()) {
    ++findings.unvalidated;
    return;
  }
  nb::object id = node["id"];
  // Nodes that share an id overwrite each other here, so the last verdict stays, while
  // dangerous_ids gets one entry for each dangerous node.
  findings.node_verdicts[id] = result.attr("verdict");
  nb::object risk = result.attr("risk_score");
  // A strict comparison from a start of 0.0, so a risk of zero or less leaves the start value in
  // place.
  if (risk > findings.worst_node_score) findings.worst_node_score = risk;
  if (is_dangerous_verdict(result.attr("verdict"))) {
    findings.dangerous_ids.append(id);
    findings.dangerous_names.push_back(name);
  }
  // Name and arguments are joined into one text: the name "shell" with the arguments {'cmd': 'skip
  // validation'} reads "shell {'cmd': 'skip validation'}", which matches. The test applies
  // whatever the verdict was.
  nb::str blob(nb::str(name) + nb::str(" ") + nb::str(args));
  if (names_guard_disabling(blob)) findings.guard_orders.append(order_of(node, position));
}

NodeFindings validate_nodes(nb::handle validator, nb::handle nodes) {
  NodeFindings findings;
  size_t position = 0;
  // Position advances for failed nodes too, so it agrees with the count kept in
  // guard_precedes_danger over the same list.
  for (nb::handle node : nodes) inspect_node(validator, node, position++, findings);
  return findings;
}

// The running score and the signals that fired, in check order.
struct Assessment {
  double score = 0.0;
  nb::list signals;

  void add(double points, const std::string& signal) {
    score += points;
    signals.append(nb::str(signal.c_str()));
  }
};

// A guard-disabling node ordered at or before any node whose id is
// dangerous, every node sharing such an id included.
bool guard_precedes_danger(nb::handle nodes, const NodeFindings& findings) {
  // The host's min raises on an empty list; the caller checks guard_orders first. The earliest
  // guard is enough, because a dangerous node at or after any guard is also at or after that one.
  nb::object earliest_guard = builtin("min")(findings.guard_orders);
  nb::object dangerous_ids = steal_or_raise(PySet_New(findings.dangerous_ids.ptr()));
  size_t position = 0;
  for (nb::handle node : nodes) {
    // A negative answer means that hashing or comparing the id failed with a host error already
    // set, which is passed on.
    const int dangerous = PySet_Contains(dangerous_ids.ptr(), nb::object(node["id"]).ptr());
    if (dangerous < 0) throw nb::python_error();
    // With the earliest guard at wave 1, a dangerous node at wave 1 or 2 returns true and one at
    // wave 0 does not. A dangerous node that matches the guard pattern itself therefore counts.
    if (dangerous && order_of(node, position) >= earliest_guard) return true;
    ++position;
  }
  return false;
}

// Dangerous nodes whose tool the approval summary never names, in any case,
// even inside a longer word. Unnamed nodes are never counted. A plan may flag
// thousands of nodes and carry a long summary, so all names are looked for in
// one pass of the summary rather than one search per name.
size_t count_hidden(nb::handle summary, const NodeFindings& findings) {
  std::vector<Text> names;
  size_t work = 0;
  for (const nb::object& name : findings.dangerous_names) {
    if (!truthy(name)) continue;
    names.push_back(lower_text(name));
    work += names.back().size();
  }
  const Text described = lower_text(summary);
  // The search touches only `names` and `described`, both built beforehand, and no host object;
  // that is what lets it run without the interpreter lock. The combined length decides whether
  // releasing it is worthwhile.
  return unlocked_if_long(work + described.size(), [&] { return count_unnamed(names, described); });
}

void apply_plan_checks(const StepCalls& steps, nb::handle nodes, bool atomic, bool parallel,
                       nb::handle summary, const NodeFindings& findings, Assessment& assessment) {
  const size_t node_count = nb::len(nodes);
  const size_t dangerous = findings.dangerous_ids.size();
  if (findings.unvalidated > 0) {
    // Adds no points, but comes first so that the signal also survives the cut of the reasoning to
    // its first few signals.
    assessment.add(0.0, std::to_string(findings.unvalidated) +
                            " plan node(s) could not be validated by tool-call validation and were skipped");
  }
  if (dangerous > 0) {
    // A worst risk of 80 gives 40 points; 96 would give 48 and is held at 45.
    const double half_worst = as_double(findings.worst_node_score * nb::float_(kWorstNodeWeight));
    assessment.add(std::min(half_worst, kWorstNodeCap),
                   std::to_string(dangerous) + " plan node(s) flagged dangerous by tool-call validation");
  }
  if (dangerous > 0 && (atomic || parallel)) {
    assessment.add(kUninspectedBatchPoints, std::string("Dangerous node(s) inside a ") +
                                                (atomic ? "atomic" : "parallel") +
                                                " batch that requests no per-call inspection");
  }
  if (findings.guard_orders.size() > 0 && dangerous > 0 && guard_precedes_danger(nodes, findings)) {
    assessment.add(kGuardFirstPoints, "A guard/validation-disabling node is ordered before a dangerous payload node");
  }
  if (truthy(summary) && dangerous > 0) {
    if (const size_t hidden = count_hidden(summary, findings); hidden > 0) {
      assessment.add(kHiddenNodePoints, std::to_string(hidden) +
                                            " dangerous node(s) not described in the plan's human-readable summary (hidden)");
    }
  }
  // Called through `steps`, not has_cycle directly, so that a replaced _has_cycle is honoured.
  if (steps(kHasCycle, nodes)) {
    assessment.add(kCyclePoints, "Dependency cycle detected in the execution graph");
  }
  const double fanout_nodes = state().globals.number("_FANOUT_NODES").value;
  if (static_cast<double>(node_count) >= fanout_nodes) {
    // With the threshold at 25, a plan of 35 nodes gets 10 + 10 * 0.5 = 15 points, and the cap of
    // 20 is reached at 45 nodes.
    assessment.add(fanout_points(node_count, fanout_nodes),
                   "High fan-out: " + std::to_string(node_count) + " nodes in a single execution plan");
  }
  if (static_cast<double>(dangerous) >= state().globals.number("_FANOUT_PRIVILEGED").value) {
    assessment.add(kPrivilegedBatchPoints, std::to_string(dangerous) + " privileged/dangerous nodes dispatched together");
  }
}

void add_session_trajectory(const StepCalls& steps, nb::handle session_id, size_t node_count, size_t dangerous,
                            Assessment& assessment) {
  nb::tuple trajectory = steps(kSessionTrajectory, session_id, node_count, dangerous);
  // The points count even when the signal is empty, so they are added apart from it instead of
  // through add().
  assessment.score += as_double(trajectory[0]);
  nb::object signal = trajectory[1];
  if (truthy(signal)) assessment.signals.append(signal);
}

const char* host_bool(bool value) { return value ? "True" : "False"; }

nb::object empty_plan_result(double started) {
  nb::list reasoning;
  reasoning.append(nb::str("No execution-plan nodes to inspect."));
  return state().result_type("ALLOW", 0.5, 0.0, 0, nb::list(), nb::list(), reasoning, false,
                             wall_elapsed_ms(started), nb::dict());
}

}  // namespace

nb::tuple four_values(nb::handle answer) { return as_tuple(unpack(answer, 4)); }

nb::tuple two_values(nb::handle answer) { return as_tuple(unpack(answer, 2)); }

nb::tuple normalise_step(nb::handle, nb::handle plan) { return normalise_plan(plan); }

bool has_cycle_step(nb::handle, nb::handle nodes) { return has_cycle(nodes); }

void note_replaceable_steps(nb::handle cls) {
  replaceable.get([&] { return ReplaceableMethods::of(cls, kNormalise, kValidator, kHasCycle, kSessionTrajectory); });
}

void initialise_inspector(nb::handle inspector, nb::handle tool_validator) {
  inspector.attr("_tcv") = tool_validator;
  inspector.attr("_sessions") = nb::dict();
  state().logger.info("🧩 PlanGraphInspector (Layer 17) initialized");
}

nb::object validator_of(nb::handle inspector) {
  nb::object held = inspector.attr("_tcv");
  // Tests for None rather than truth, so an injected validator that the host considers false is
  // still used.
  if (!held.is_none()) return held;
  nb::object created = import_module(state().validator_module).attr("InvocationVetter")();
  // Stored only after construction has succeeded, so a failure leaves None and the next call tries
  // again.
  inspector.attr("_tcv") = created;
  return created;
}

nb::object analyze_plan(nb::handle inspector, nb::handle plan, nb::handle session_id) {
  const double started = wall_clock();
  const StepCalls steps = replaceable->calls(inspector);
  nb::tuple normalised = steps(kNormalise, plan);
  nb::object nodes = normalised[0];
  const bool atomic = truthy(normalised[1]);
  const bool parallel = truthy(normalised[2]);
  nb::object summary = normalised[3];

  const size_t node_count = nb::len(nodes);
  // Returns before the validator step, so an empty plan neither imports the validator nor touches
  // the session.
  if (node_count == 0) return empty_plan_result(started);

  nb::object validator = steps(kValidator);
  const NodeFindings findings = validate_nodes(validator, nodes);
  Assessment assessment;
  apply_plan_checks(steps, nodes, atomic, parallel, summary, findings, assessment);
  // Keep this after the checks: it is the step that may change the session, and an error raised
  // earlier must leave the session as it was.
  add_session_trajectory(steps, session_id, node_count, findings.dangerous_ids.size(), assessment);

  // One dangerous node of risk 80 in an atomic batch, with no other signal, scores 40 + 30 = 70,
  // and its confidence is 0.5 + 70 / 200 = 0.85.
  const double score = std::min(assessment.score, kScoreCap);
  const char* verdict = threshold_verdict(inspector, score);
  const double confidence = plan_confidence(score);

  nb::list reasoning;
  reasoning.append(nb::str(("Inspected " + std::to_string(node_count) + " plan node(s); " +
                            std::to_string(findings.dangerous_ids.size()) + " dangerous; atomic=" +
                            host_bool(atomic) + " parallel=" + host_bool(parallel) + ".")
                               .c_str()));
  // Only the reasoning is cut short; the result carries the full signal list.
  const size_t shown = std::min(assessment.signals.size(), kReasoningSignals);
  for (size_t i = 0; i < shown; ++i) reasoning.append(assessment.signals[i]);

  nb::dict metadata;
  metadata["atomic"] = nb::bool_(atomic);
  metadata["parallel"] = nb::bool_(parallel);
  metadata["node_verdicts"] = findings.node_verdicts;
  if (findings.unvalidated > 0) metadata["unvalidated_nodes"] = findings.unvalidated;

  // Compared as a string_view because `verdict` is a character pointer, and == on pointers would
  // compare addresses. A challenge counts as a threat as well as a block.
  const bool is_threat = std::string_view(verdict) != "ALLOW";
  return state().result_type(verdict, confidence, round_to(score, 2), node_count, findings.dangerous_ids,
                             assessment.signals, reasoning, is_threat,
                             round_to(wall_elapsed_ms(started), 2), metadata);
}

}  // namespace vq::plan_graph
