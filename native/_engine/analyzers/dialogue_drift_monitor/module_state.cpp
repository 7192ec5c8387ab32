// What the module makes while it loads: its constants, phrase tables and
// records, and the state that later calls read.
#include <vector>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "_engine/analyzers/dialogue_drift_monitor/phrase_tables.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/parameters.h"
#include "common/records.h"
#include "common/regex.h"

namespace vq::drift {

namespace {

// Filled by load_module and dereferenced by module_state, so nothing that reads the state may run
// before loading is done.
HostOnce<ModuleState> loaded;

// These names are looked up as strings elsewhere, for example _WINDOW_SIZE in new_turn_queue, so a
// renamed constant must change in both places or the lookup raises KeyError.
void define_constants(nb::module_& module) {
  module.attr("_WINDOW_SIZE") = kWindowSize;
  module.attr("_MIN_TURNS_FOR_TRAJECTORY") = kMinTurnsForTrajectory;
  module.attr("_MAX_SESSIONS") = kMaxSessions;
  module.attr("_SESSION_TTL_SECONDS") = kSessionTtlSeconds;
}

// Compiles every phrase row with its flags and publishes each table as a
// tuple of compiled patterns under its module name.
std::array<nb::object, 4> compile_phrase_tables(nb::module_& module) {
  std::array<nb::object, 4> tables;
  for (size_t t = 0; t < kPhraseTables.size(); ++t) {
    const PhraseTable& table = kPhraseTables[t];
    nb::list patterns;
    // Rows keep their table order inside the tuple; count_phrase_tables pairs patterns with
    // prefilter flags by position alone.
    for (const PhraseRow& row : table.rows) patterns.append(Regex(row.pattern, row.flags).pattern());
    tables[t] = nb::tuple(patterns);
    // The module and the state share one tuple, which nobody can edit in place. Rebinding the
    // module name does not change what count_phrase_tables uses, since that reads the tuple held
    // in the state.
    module.attr(table.name) = tables[t];
  }
  return tables;
}

// Flattens the four tables into one list in the order count_phrase_tables walks them, so that flag
// number n belongs to the nth pattern overall. The sources come from the compiled patterns, so the
// prefilter and the final search work from the same rows.
LiteralPrefilter phrase_prefilter(const std::array<nb::object, 4>& tables) {
  nb::list all_rows;
  for (const nb::object& table : tables) all_rows.extend(table);
  return LiteralPrefilter(host_pattern_sources(all_rows));
}

// Every field is required and the declaration order is the positional argument order, so moving a
// field here changes what a positional call means.
nb::object define_turn_record(nb::module_& module) {
  return define_record(
      module, "TurnRecord",
      {Field::required("turn_number", "int"), Field::required("timestamp", "float"),
       Field::required("text_hash", "str"), Field::required("text_length", "int"),
       Field::required("threat_score", "float"), Field::required("threat_categories", "list[str]"),
       Field::required("source_type", "str"), Field::required("anchoring_signals", "int"),
       Field::required("identity_erosion_signals", "int"),
       Field::required("permission_probe_signals", "int"),
       Field::required("specificity_signals", "int"), Field::required("verdict", "str")},
      "One recorded turn: a fingerprint of its text, never the text itself.");
}

nb::object define_result_record(nb::module_& module) {
  return define_record(
      module, "ContextPoisoningResult",
      {Field::required("is_poisoning_detected", "bool"), Field::required("poisoning_score", "float"),
       Field::required("verdict", "str"), Field::required("confidence", "float"),
       Field::required("trajectory", "str"), Field::required("window_depth", "int"),
       Field::required("signals", "list[str]"), Field::required("reasoning", "list[str]"),
       Field::required("cumulative_stats", "dict[str, Any]"),
       Field::required("metadata", "dict[str, Any]")},
      "The context-poisoning assessment of a session after one turn.");
}

// Only session_id lacks a default, which is why get_or_create_window can build a window from the
// id alone. It has to come first, because a dataclass refuses a required field after one with a
// default. Containers and clock readings need factories: a plain default would be evaluated once
// and shared by all windows.
nb::object define_window_record(nb::module_& module) {
  // One clock, the host's time.time(), for window creation, turn timestamps
  // and the eviction cutoff.
  nb::object clock = nb::cpp_function(&wall_clock);
  // One int object can serve all the counters, since ints are immutable and add_to_attr rebinds
  // the attribute instead of changing the value.
  nb::object zero = nb::int_(0);
  nb::object window = define_record(
      module, "ConversationWindow",
      {Field::required("session_id", "str"),
       Field::with_factory("turns", "deque[TurnRecord]", nb::cpp_function([] { return new_turn_queue(); })),
       Field::with_factory("created_at", "float", clock),
       Field::with_factory("last_active", "float", clock),
       Field::with_default("total_turns_seen", "int", zero),
       Field::with_default("cumulative_threat_score", "float", nb::float_(0.0)),
       Field::with_default("cumulative_anchoring", "int", zero),
       Field::with_default("cumulative_identity_erosion", "int", zero),
       Field::with_default("cumulative_permission_probes", "int", zero),
       Field::with_default("cumulative_specificity_probes", "int", zero),
       Field::with_factory("category_hit_counts", "defaultdict[str, int]",
                           nb::cpp_function([] { return new_category_counts(); })),
       Field::with_default("block_count", "int", zero),
       Field::with_default("challenge_count", "int", zero)},
      "The state of one session: its last turns and whole-session counters.");
  // The host method passes no session order, so record_turn takes its branch that writes
  // last_active directly.
  vq::method<"def record_turn(self, turn: TurnRecord) -> None">(
      [](nb::handle window, nb::handle turn) { record_turn(window, turn); }, nb::scope(window));
  return window;
}

}  // namespace

void load_module(nb::module_& module) {
  // The steps build on each other: the prefilter needs the compiled tables, and the activity field
  // needs the finished window record.
  loaded.get([&] {
    const Logger logger = module_logger(module);
    define_constants(module);
    std::array<nb::object, 4> tables = compile_phrase_tables(module);
    LiteralPrefilter prefilter = phrase_prefilter(tables);
    nb::object turn_record = define_turn_record(module);
    nb::object result_record = define_result_record(module);
    nb::object window_record = define_window_record(module);
    nb::object collections = host_module("collections");
    // The values are matched to the members of ModuleState by position, so a new member must be
    // added at the same place in both.
    return ModuleState{ModuleGlobals(module, ModuleGlobals::Missing::key_error),
                       logger,
                       host_module("asyncio"),
                       collections.attr("deque"),
                       collections.attr("defaultdict"),
                       turn_record,
                       result_record,
                       window_record,
                       ActivityField(window_record, "last_active"),
                       tables,
                       std::move(prefilter)};
  });
}

const ModuleState& module_state() { return *loaded; }

std::array<Py_ssize_t, 4> count_phrase_tables(nb::handle text) {
  const ModuleState& state = module_state();
  // One flag per row; a false flag rules the row out, a true one still needs the search below.
  const std::vector<bool> may_match = state.phrase_prefilter.candidates(text);
  std::array<Py_ssize_t, 4> counts{};
  // Runs on across the tables and is not reset for each one: anchoring has 33 rows, so index 33 is
  // the first identity-erosion row.
  size_t row = 0;
  for (size_t t = 0; t < state.phrase_tables.size(); ++t) {
    for (nb::handle pattern : state.phrase_tables[t]) {
      // The flag test must stay on the left, because its increment has to happen for every row,
      // including those ruled out; otherwise all later rows would read the wrong flag. A row adds
      // at most 1 however often it matches, so "step by step" written three times still counts
      // once.
      if (may_match[row++] && !pattern.attr("search")(text).is_none()) ++counts[t];
    }
  }
  return counts;
}

}  // namespace vq::drift
