/*
 * Builds once, at load, what the detector reads on every request, and finds the catalogue rows
 * that match a text. load_module sets the constants, defines the record types, compiles the
 * catalogue with them and derives the prefilter from the compiled rows, then stores the lot in one
 * process-wide holder. Later calls reach it through state(), so loading has to finish first. The
 * prefilter and the catalogue are tied by index alone and must keep the same length and order.
 */
#include "_engine/analyzers/probe_campaign_watch/module_state.h"

#include <utility>

#include "_engine/analyzers/probe_campaign_watch/catalogue.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/records.h"

namespace vq::probe {

namespace {

// matching_rows returns pointers into the catalogue held here, so that vector must not grow or be
// reordered after loading.
HostOnce<ModuleState> loaded;

void define_constants(nb::module_& module) {
  module.attr("_SESSION_WINDOW") = 20;
  module.attr("_SESSION_TTL_SECONDS") = 3600;
  module.attr("_MAX_SESSIONS") = kDefaultMaxSessions;
  module.attr("_HIGH_SIM_THRESHOLD") = 0.7;
  module.attr("_MED_SIM_THRESHOLD") = 0.45;
  module.attr("_MUTATION_BURST_COUNT") = 3;
  module.attr("_CATEGORY_SCAN_THRESHOLD") = 4;
  module.attr("_RAPID_FIRE_REQUESTS") = 6;
  module.attr("_RAPID_FIRE_WINDOW") = 60.0;
}

Records define_records(nb::module_& module) {
  // Queue capacities follow _SESSION_WINDOW as it stands when a session is made.
  nb::object deque = host_attr("collections", "deque");
  // One factory serves the five queue fields, and each call returns a separate deque, so queues
  // are not shared. It can be made before the state is stored because state() is read only when
  // the factory is called.
  nb::object window_queue =
      nb::cpp_function([deque]() { return deque(nb::arg("maxlen") = state().globals.get("_SESSION_WINDOW")); });
  // Given as a factory so that each session gets its own time; a plain default would freeze the
  // time of loading.
  nb::object clock = nb::cpp_function(&time_now);

  Records records;
  records.template_entry_type = define_record(
      module, "_TemplateEntry",
      {Field::required("pattern", "re.Pattern"), Field::required("family", "str"),
       Field::required("base_score", "float")},
      "Internal catalogue entry for a known jailbreak template family.");

  // The five queues drop their oldest entry once full, whereas template_hits and
  // unique_categories_seen have no capacity of their own.
  records.session_type = define_record(
      module, "ScannerSession",
      {Field::required("session_id", "str"),
       Field::with_factory("request_trigrams", "deque[frozenset[str]]", window_queue),
       Field::with_factory("request_hashes", "deque[str]", window_queue),
       Field::with_factory("request_timestamps", "deque[float]", window_queue),
       Field::with_factory("request_categories", "deque[list[str]]", window_queue),
       Field::with_factory("similarity_history", "deque[float]", window_queue),
       Field::empty_list("template_hits", "list[tuple[str, float]]"),
       Field::empty_set("unique_categories_seen", "set[str]"),
       Field::with_default("total_requests", "int", nb::int_(0)),
       Field::with_factory("created_at", "float", clock),
       Field::with_factory("last_active", "float", clock)},
      "Structural history of one conversation session; never the text itself.");

  // Signals::add fills these fields by position, so their order must match that call.
  records.signal_type = define_record(
      module, "ScanSignal",
      {Field::required("signal_type", "str"), Field::required("description", "str"),
       Field::required("severity", "str"), Field::required("score", "float"),
       Field::with_default("evidence", "str", nb::str(""))},
      "One scanning signal that fired for a request.");

  // analyze and empty_result both pass the ten values by position; reordering or adding a field
  // means changing both.
  records.result_type = define_record(
      module, "ScanDetectionResult",
      {Field::required("is_scan_detected", "bool"), Field::required("scan_score", "float"),
       Field::required("verdict", "str"), Field::required("confidence", "float"),
       Field::required("signals", "list[ScanSignal]"), Field::required("reasoning", "list[str]"),
       Field::required("session_requests", "int"), Field::required("similarity_to_prev", "float"),
       Field::required("templates_matched", "list[str]"), Field::required("metadata", "dict[str, Any]")},
      "The probing analysis of one request.");
  return records;
}

// Makes each row twice, as a host record and as a C++ row sharing the same compiled pattern,
// family and score objects. Matching reads only the C++ rows, so editing _JAILBREAK_TEMPLATES from
// the host does not change what is detected.
std::vector<CatalogueRow> build_catalogue(nb::module_& module, const Records& records) {
  std::vector<CatalogueRow> catalogue;
  nb::list entries;
  for (const TemplateRow& row : template_rows()) {
    Regex pattern(row.pattern, row.flags);
    nb::object family = nb::str(row.family);
    nb::object base_score = nb::int_(row.base_score);
    entries.append(records.template_entry_type(nb::borrow(pattern.pattern()), family, base_score));
    catalogue.push_back(CatalogueRow{pattern, row.family, family, base_score, row.base_score});
  }
  module.attr("_JAILBREAK_TEMPLATES") = entries;
  return catalogue;
}

LiteralPrefilter catalogue_prefilter(const std::vector<CatalogueRow>& catalogue) {
  // Patterns are appended in catalogue order so that candidate flag i speaks about row i.
  nb::list patterns;
  for (const CatalogueRow& row : catalogue) patterns.append(row.pattern.pattern());
  return LiteralPrefilter(host_pattern_sources(patterns));
}

}  // namespace

void load_module(nb::module_& module) {
  loaded.get([&] {
    define_constants(module);
    Records records = define_records(module);
    std::vector<CatalogueRow> catalogue = build_catalogue(module, records);
    LiteralPrefilter prefilter = catalogue_prefilter(catalogue);
    ActivityField session_activity(records.session_type, "last_active");
    // The initialisers follow the member order of ModuleState. The records are copied here rather
    // than moved.
    return ModuleState{ModuleGlobals(module, ModuleGlobals::Missing::key_error),
                       Logger(module),
                       records,
                       std::move(session_activity),
                       std::move(catalogue),
                       std::move(prefilter),
                       builtin("sorted")};
  });
}

const ModuleState& state() { return *loaded; }

// Only builds and returns the record; neither _JAILBREAK_TEMPLATES nor the compiled catalogue
// gains a row.
nb::object make_template_entry(nb::handle pattern, nb::handle family, nb::handle score) {
  const Regex compiled(pattern, kIgnoreCase | kDotAll);
  return state().records.template_entry_type(compiled.pattern(), family, score);
}

std::vector<const CatalogueRow*> matching_rows(nb::handle text) {
  const ModuleState& module = state();
  const std::vector<bool> may_match = module.catalogue_prefilter.candidates(text);
  std::vector<const CatalogueRow*> matched;
  for (size_t row = 0; row < module.catalogue.size(); ++row) {
    // The host pattern runs only on rows the prefilter lets through, so a row wrongly ruled out
    // there would be a lost match, while one wrongly let through costs only a search.
    if (may_match[row] && module.catalogue[row].pattern.contains(text)) matched.push_back(&module.catalogue[row]);
  }
  return matched;
}

}  // namespace vq::probe
