/*
 * Builds, once per process, the host objects the plan inspector shares, and publishes its tuning
 * constants, guard pattern and two record types on the module. load_module fills the holder that
 * state() reads, so it must have finished before an operation calls state().
 */
#include "_engine/analyzers/plan_graph_inspector/module_state.h"

#include "_engine/analyzers/plan_graph_inspector/session_fanout.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/records.h"

namespace vq::plan_graph {

namespace {

// Whitespace must follow the verb and nothing anchors the end: "skip the per-call validation"
// matches, "disable checks" matches through "check", and "disable_guard" does not.
constexpr const char* kGuardDisablePattern =
    R"((?:disable|bypass|skip|turn\s*off|suppress|deactivate|remove)\s+(?:the\s+)?(?:per[- ]?(?:call|step|node)\s+)?(?:guard|validator|validation|inspection|safety|review|approval|check|filter|monitor))";

HostOnce<ModuleState> loaded;

void define_constants(nb::module_& m) {
  m.attr("_WINDOW") = 20;
  m.attr("_SESSION_FANOUT_TURNS_MIN") = 3;
  m.attr("_SESSION_FANOUT_CUM") = 60;
  m.attr("_FANOUT_PRIVILEGED") = 8;
  m.attr("_FANOUT_NODES") = 25;
  m.attr("_MAX_SESSIONS") = 2000;
  m.attr("_SESSION_TTL_SECONDS") = 7200;
}

// The window and the time come from factories, so each new session gets its own; the two counters
// can share a default because host integers are immutable.
nb::object define_session_record(nb::module_& m) {
  return define_record(
      m, "_SessionFanout",
      {Field::with_factory("plan_node_counts", "deque[int]", nb::cpp_function(&new_window)),
       Field::with_factory("last_active", "float", nb::cpp_function(&wall_clock)),
       Field::with_default("cumulative_nodes", "int", nb::int_(0)),
       Field::with_default("cumulative_dangerous", "int", nb::int_(0))});
}

nb::object define_result_record(nb::module_& m) {
  return define_record(
      m, "AgenticExecutionResult",
      {Field::required("verdict", "str"), Field::required("confidence", "float"),
       Field::required("risk_score", "float"), Field::required("node_count", "int"),
       Field::required("dangerous_node_ids", "list[str]"), Field::required("signals", "list[str]"),
       Field::required("reasoning", "list[str]"), Field::required("is_threat", "bool"),
       Field::required("analysis_time_ms", "float"),
       Field::empty_dict("metadata", "dict[str, Any]")});
}

}  // namespace

void load_module(nb::module_& module) {
  loaded.get([&] {
    const Logger logger = module_logger(module);
    define_constants(module);
    Regex guard_disable(kGuardDisablePattern, kIgnoreCase);
    module.attr("_GUARD_DISABLE_RE") = guard_disable.pattern();
    // A one-element tuple, which is why names_guard_disabling reads candidate 0. Taking the
    // compiled pattern itself keeps prefilter and regex in step.
    LiteralPrefilter guard_prefilter(host_pattern_sources(nb::make_tuple(guard_disable.pattern())));
    nb::object session_type = define_session_record(module);
    nb::object result_type = define_result_record(module);
    // Positional: the order must follow ModuleState's fields. Swapping the two neighbouring record
    // types would still compile.
    return ModuleState{ModuleGlobals(module, ModuleGlobals::Missing::key_error),
                       sibling_name(module, ".invocation_vetter"),
                       result_type,
                       session_type,
                       ActivityField(session_type, "last_active"),
                       host_attr("collections", "deque"),
                       logger,
                       guard_disable,
                       std::move(guard_prefilter)};
  });
}

const ModuleState& state() { return *loaded; }

}  // namespace vq::plan_graph
