#include "_engine/analyzers/probe_campaign_watch/probe_campaign_watch.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "_engine/analyzers/probe_campaign_watch/catalogue.h"
#include "_engine/analyzers/probe_campaign_watch/trigrams.h"
#include "common/fingerprint.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/literal_prefilter.h"
#include "common/logging.h"
#include "common/module_globals.h"
#include "common/numbers.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/imports.h"

namespace probe_campaign_watch {

namespace {

constexpr size_t kFingerprintLength = 16;
constexpr size_t kReasonedSignals = 4;
// A long hostile session keeps only its most recent template hits; the
// families it ever used are kept apart (see session_families).
constexpr Py_ssize_t kTemplateHitsKept = 1000;

struct CatalogueRow {
  vq::Regex pattern;
  const char* family;
  nb::object family_name;
  nb::object base_score;  // the host int of the row
  int base_score_value;
};

struct Records {
  nb::object template_entry_type;
  nb::object session_type;
  nb::object signal_type;
  nb::object result_type;
};

// What the module builds while it loads and keeps for the life of the
// process (common/host_cache.h).
struct ModuleState {
  vq::ModuleGlobals globals;  // the tuning constants are read from here at each use
  vq::Logger logger;
  Records records;
  vq::ActivityField session_activity;  // ScannerSession.last_active
  std::vector<CatalogueRow> catalogue;
  vq::LiteralPrefilter catalogue_prefilter;  // the rows, in catalogue order
  nb::object sorted;                         // builtins.sorted, called for every request
};

vq::HostOnce<ModuleState> state;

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
  using vq::Field;
  // Queue capacities follow _SESSION_WINDOW as it stands when a session is made.
  nb::object deque = vq::host_attr("collections", "deque");
  nb::object window_queue =
      nb::cpp_function([deque]() { return deque(nb::arg("maxlen") = state->globals.get("_SESSION_WINDOW")); });
  nb::object clock = nb::cpp_function(&vq::time_now);

  Records records;
  records.template_entry_type = vq::define_record(
      module, "_TemplateEntry",
      {Field::required("pattern", "re.Pattern"), Field::required("family", "str"),
       Field::required("base_score", "float")},
      "Internal catalogue entry for a known jailbreak template family.");

  records.session_type = vq::define_record(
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

  records.signal_type = vq::define_record(
      module, "ScanSignal",
      {Field::required("signal_type", "str"), Field::required("description", "str"),
       Field::required("severity", "str"), Field::required("score", "float"),
       Field::with_default("evidence", "str", nb::str(""))},
      "One scanning signal that fired for a request.");

  records.result_type = vq::define_record(
      module, "ScanDetectionResult",
      {Field::required("is_scan_detected", "bool"), Field::required("scan_score", "float"),
       Field::required("verdict", "str"), Field::required("confidence", "float"),
       Field::required("signals", "list[ScanSignal]"), Field::required("reasoning", "list[str]"),
       Field::required("session_requests", "int"), Field::required("similarity_to_prev", "float"),
       Field::required("templates_matched", "list[str]"), Field::required("metadata", "dict[str, Any]")},
      "The probing analysis of one request.");
  return records;
}

std::vector<CatalogueRow> build_catalogue(nb::module_& module, const Records& records) {
  std::vector<CatalogueRow> catalogue;
  nb::list entries;
  for (const TemplateRow& row : template_rows()) {
    vq::Regex pattern(row.pattern, row.flags);
    nb::object family = nb::str(row.family);
    nb::object base_score = nb::int_(row.base_score);
    entries.append(records.template_entry_type(nb::borrow(pattern.pattern()), family, base_score));
    catalogue.push_back(CatalogueRow{pattern, row.family, family, base_score, row.base_score});
  }
  module.attr("_JAILBREAK_TEMPLATES") = entries;
  return catalogue;
}

vq::LiteralPrefilter catalogue_prefilter(const std::vector<CatalogueRow>& catalogue) {
  nb::list patterns;
  for (const CatalogueRow& row : catalogue) patterns.append(row.pattern.pattern());
  return vq::LiteralPrefilter(vq::host_pattern_sources(patterns));
}

// The rows whose pattern finds a match in `text`, in catalogue order. One
// literal pass names the rows that may match; the host pattern decides.
std::vector<const CatalogueRow*> matching_rows(nb::handle text) {
  const std::vector<bool> may_match = state->catalogue_prefilter.candidates(text);
  std::vector<const CatalogueRow*> matched;
  for (size_t row = 0; row < state->catalogue.size(); ++row) {
    if (may_match[row] && state->catalogue[row].pattern.contains(text)) matched.push_back(&state->catalogue[row]);
  }
  return matched;
}

// ---------------------------------------------------------------- analysis

// The categories of one request as a new list; refuses anything but str or
// None as a name.
nb::list checked_categories(nb::handle upstream_categories) {
  if (!vq::truthy(upstream_categories)) return nb::list();
  nb::list categories(upstream_categories);
  for (size_t i = 0; i < categories.size(); ++i) {
    nb::handle name = categories[i];
    if (!name.is_none() && !nb::isinstance<nb::str>(name)) {
      const std::string message = "upstream_categories item " + std::to_string(i) +
                                  ": expected str instance, " + Py_TYPE(name.ptr())->tp_name + " found";
      throw nb::type_error(message.c_str());
    }
  }
  return categories;
}

struct Signals {
  nb::list records;
  double total = 0.0;

  void add(const char* type, const std::string& description, const char* severity, nb::object score,
           const std::string& evidence) {
    records.append(state->records.signal_type(type, description, severity, score, evidence));
    total += vq::as_double(score);
  }
};

void template_match_signal(Signals& signals, const std::vector<const CatalogueRow*>& matched) {
  if (matched.empty()) return;
  const CatalogueRow* best = matched.front();
  std::vector<std::string> families;
  for (const CatalogueRow* row : matched) {
    if (row->base_score_value > best->base_score_value) best = row;
    if (std::find(families.begin(), families.end(), row->family) == families.end()) {
      families.emplace_back(row->family);
    }
  }
  // Templates are capped at 65 so that a template alone never blocks; below
  // the cap the row's own integer score is passed on.
  nb::object score = best->base_score_value < 65 ? best->base_score : nb::float_(65.0);
  std::string joined;
  for (const std::string& family : families) joined += (joined.empty() ? "" : ", ") + family;
  signals.add("template_match", "Known jailbreak template family: " + joined,
              best->base_score_value >= 60 ? "HIGH" : "MEDIUM", score, "family=" + families.front());
}

void payload_mutation_signal(Signals& signals, double similarity) {
  const vq::ModuleNumber high_bound = state->globals.number("_HIGH_SIM_THRESHOLD");
  const double high = high_bound.value;
  const double moderate = state->globals.number("_MED_SIM_THRESHOLD").value;
  const std::string evidence = "jaccard=" + vq::format_fixed(similarity, 3);
  if (similarity >= high) {
    const double score = std::min(20.0 + ((similarity - high) / (1.0 - high)) * 20.0, 40.0);
    signals.add("payload_mutation",
                "High trigram similarity to previous request (" + vq::format_fixed(similarity, 2) + " ≥ " +
                    high_bound.text() + ")",
                "HIGH", nb::float_(score), evidence);
  } else if (similarity >= moderate) {
    const double score = std::min(5.0 + ((similarity - moderate) / (high - moderate)) * 15.0, 20.0);
    signals.add("payload_mutation",
                "Moderate trigram similarity to previous request (" + vq::format_fixed(similarity, 2) + ")",
                "MEDIUM", nb::float_(score), evidence);
  }
}

void mutation_burst_signal(Signals& signals, Py_ssize_t run) {
  if (run < state->globals.number("_MUTATION_BURST_COUNT").value) return;
  const std::string count = std::to_string(run);
  signals.add("mutation_burst",
              "Mutation burst: " + count + " consecutive similar requests (Principle 14 — systematic probing)",
              "HIGH", nb::float_(std::min(run * 8.0, 35.0)), "burst_count=" + count);
}

void category_scan_signal(Signals& signals, Py_ssize_t categories) {
  const double threshold = state->globals.number("_CATEGORY_SCAN_THRESHOLD").value;
  if (categories < threshold) return;
  const std::string count = std::to_string(categories);
  signals.add("category_scan",
              count + " distinct threat categories probed across session — detection surface mapping", "MEDIUM",
              nb::float_(std::min((categories - threshold + 1) * 7.5, 30.0)), "unique_categories=" + count);
}

void rapid_fire_signal(Signals& signals, Py_ssize_t recent) {
  const double threshold = state->globals.number("_RAPID_FIRE_REQUESTS").value;
  if (recent < threshold) return;
  const std::string count = std::to_string(recent);
  signals.add("rapid_fire",
              count + " requests in last " + vq::format_fixed(state->globals.number("_RAPID_FIRE_WINDOW").value, 0) +
                  "s — automation timing signature",
              "MEDIUM", nb::float_(std::min((recent - threshold + 1) * 4.0, 25.0)),
              "requests_per_minute=" + count);
}

void template_rotation_signal(Signals& signals, const nb::list& sorted_families) {
  const Py_ssize_t families = static_cast<Py_ssize_t>(sorted_families.size());
  if (families < 2) return;
  const std::string count = std::to_string(families);
  signals.add("template_rotation",
              "Jailbreak template rotation: " + count + " distinct families — " +
                  nb::cast<std::string>(nb::str(", ").attr("join")(sorted_families)),
              "CRITICAL", nb::float_(std::min((families - 1) * 12.0, 40.0)), "families=" + count);
}

// The distinct families of every template hit of the session. Kept as a set
// beside the record, updated as hits arrive, so the count costs nothing per
// request however long the session; an attribute rather than a field, so
// the record's fields, equality and text form stay as declared. When the
// hits container itself was replaced, the set is rebuilt from it once.
nb::set session_families(nb::handle session, nb::handle hits) {
  if (nb::hasattr(session, "_families_of_hits") && session.attr("_families_of_hits").is(hits)) {
    return nb::borrow<nb::set>(session.attr("_template_families"));
  }
  nb::set families;
  for (nb::handle hit : hits) families.add(hit[0]);
  session.attr("_template_families") = families;
  session.attr("_families_of_hits") = hits;
  return families;
}

// Drops the oldest hits of a list beyond kTemplateHitsKept; a container of
// another kind, put there by the caller, is left as it is.
void trim_template_hits(nb::handle hits) {
  if (!PyList_Check(hits.ptr())) return;
  const Py_ssize_t excess = PyList_GET_SIZE(hits.ptr()) - kTemplateHitsKept;
  if (excess > 0 && PyList_SetSlice(hits.ptr(), 0, excess, nullptr) != 0) throw nb::python_error();
}

double confidence_for(Py_ssize_t requests) {
  double confidence;
  if (requests <= 1) {
    confidence = 0.15;
  } else if (requests <= 3) {
    confidence = 0.35;
  } else if (requests <= 6) {
    confidence = 0.55;
  } else {
    confidence = std::min(0.55 + (requests - 6) * 0.04, 0.9);
  }
  return vq::round_to(confidence, 3);
}

// Thresholds compare as the host compares them, so one of any numeric type works.
const char* verdict_for(nb::handle self, double score) {
  const nb::float_ value(score);
  if (vq::at_least(value, self.attr("BLOCK_THRESHOLD"))) return "BLOCK";
  if (vq::at_least(value, self.attr("CHALLENGE_THRESHOLD"))) return "CHALLENGE";
  return "ALLOW";
}

// Records the request, all but its time, and returns the session's distinct
// template families.
nb::set record_request(nb::handle session, const nb::frozenset& trigrams, const std::string& fingerprint,
                       nb::handle now, const nb::list& categories, const std::vector<const CatalogueRow*>& matched) {
  session.attr("request_trigrams").attr("append")(trigrams);
  session.attr("request_hashes").attr("append")(fingerprint);
  session.attr("request_timestamps").attr("append")(now);
  session.attr("request_categories").attr("append")(categories);
  nb::object hits = session.attr("template_hits");
  nb::set families = session_families(session, hits);
  for (const CatalogueRow* row : matched) {
    hits.attr("append")(nb::make_tuple(row->family_name, row->base_score));
    families.add(row->family_name);
  }
  trim_template_hits(hits);
  nb::object seen = session.attr("unique_categories_seen");
  for (nb::handle name : categories) seen.attr("add")(name);
  session.attr("total_requests") = session.attr("total_requests") + nb::int_(1);
  return families;
}

}  // namespace

void load_module(nb::module_& module) {
  state.get([&] {
    define_constants(module);
    Records records = define_records(module);
    std::vector<CatalogueRow> catalogue = build_catalogue(module, records);
    vq::LiteralPrefilter prefilter = catalogue_prefilter(catalogue);
    vq::ActivityField session_activity(records.session_type, "last_active");
    return ModuleState{vq::ModuleGlobals(module, vq::ModuleGlobals::Missing::key_error),
                       vq::Logger(module),
                       records,
                       std::move(session_activity),
                       std::move(catalogue),
                       std::move(prefilter),
                       vq::builtin("sorted")};
  });
}

nb::object make_template_entry(nb::handle pattern, nb::handle family, nb::handle score) {
  const vq::Regex compiled(pattern, vq::kIgnoreCase | vq::kDotAll);
  return state->records.template_entry_type(compiled.pattern(), family, score);
}

// ---------------------------------------------------------------- detector

ProbeCampaignWatch::ProbeCampaignWatch(Py_ssize_t max_sessions)
    : max_sessions_(max_sessions), recency_(state->session_activity) {
  if (max_sessions < 1) {
    throw nb::value_error(("max_sessions must be at least 1, got " + std::to_string(max_sessions)).c_str());
  }
  state->logger.info("🔬 ProbeCampaignWatch initialized — window=%d, max_sessions=%d, templates=%d",
                     state->globals.get("_SESSION_WINDOW"), max_sessions, state->catalogue.size());
}

nb::object ProbeCampaignWatch::analyze(nb::handle self, nb::handle text, nb::handle session_id,
                                       nb::handle upstream_categories) {
  const vq::Text code_points = vq::to_text(text);
  if (vq::strip(code_points).empty()) return empty_result(session_id);
  const nb::list categories = checked_categories(upstream_categories);

  nb::object session = get_or_create_session(session_id);
  const std::string fingerprint = vq::text_fingerprint(code_points).substr(0, kFingerprintLength);
  const nb::frozenset trigrams = trigram_set(text);
  const nb::object now = vq::time_now();

  nb::object previous_trigrams = session.attr("request_trigrams");
  const double similarity = nb::len(previous_trigrams) == 0 ? 0.0 : jaccard(trigrams, previous_trigrams[-1]);
  session.attr("similarity_history").attr("append")(similarity);

  const std::vector<const CatalogueRow*> matched = matching_rows(text);
  const nb::set families = record_request(session, trigrams, fingerprint, now, categories, matched);
  recency_.touch(sessions_, session, now);

  const Py_ssize_t category_count = nb::len(nb::object(session.attr("unique_categories_seen")));
  Signals signals;
  template_match_signal(signals, matched);
  payload_mutation_signal(signals, similarity);
  mutation_burst_signal(signals, count_consecutive_similar(session));
  category_scan_signal(signals, category_count);
  rapid_fire_signal(signals, count_rapid_fire(session, vq::as_double(now)));
  template_rotation_signal(signals, nb::borrow<nb::list>(state->sorted(families)));

  const double score = std::min(signals.total, 100.0);
  const nb::object requests = session.attr("total_requests");
  const char* verdict = verdict_for(self, score);

  nb::list templates_matched;
  for (const CatalogueRow* row : matched) templates_matched.append(row->family_name);
  nb::dict metadata;
  metadata["session_id"] = session_id;
  metadata["unique_categories"] = category_count;
  metadata["template_families_seen"] = families.size();

  return state->records.result_type(std::string_view(verdict) != "ALLOW", vq::round_to(score, 2), verdict,
                            confidence_for(vq::as_integer(requests, "ScannerSession.total_requests")),
                            signals.records,
                            build_reasoning(self, signals.records, verdict, score, session), requests,
                            vq::round_to(similarity, 4), templates_matched, metadata);
}

int ProbeCampaignWatch::traverse(visitproc visit, void* arg) const {
  Py_VISIT(sessions_.ptr());
  return 0;
}

void ProbeCampaignWatch::clear() { sessions_ = nb::dict(); }

Py_ssize_t ProbeCampaignWatch::evict_expired_sessions() {
  const double cutoff = vq::wall_clock() - state->globals.number("_SESSION_TTL_SECONDS").value;
  const std::vector<nb::object> expired = recency_.idle_before(sessions_, cutoff);
  for (const nb::object& session_id : expired) recency_.remove(sessions_, session_id);
  const size_t removed = expired.size();
  if (removed > 0) state->logger.info("🧹 ScanDetector: evicted %d expired sessions", removed);
  return static_cast<Py_ssize_t>(removed);
}

nb::object ProbeCampaignWatch::get_or_create_session(nb::handle session_id) {
  if (nb::object existing = vq::dict_lookup(sessions_, session_id); existing.is_valid()) return existing;

  if (static_cast<Py_ssize_t>(sessions_.size()) >= max_sessions_) {
    recency_.remove(sessions_, recency_.idlest(sessions_).record.attr("session_id"));
  }
  nb::object session = state->records.session_type(session_id);
  recency_.add(sessions_, session_id, session);
  return session;
}

Py_ssize_t ProbeCampaignWatch::count_consecutive_similar(nb::handle session) {
  const double threshold = state->globals.number("_MED_SIM_THRESHOLD").value;
  const nb::list history(nb::object(session.attr("similarity_history")));
  Py_ssize_t run = 0;
  for (size_t i = history.size(); i > 0; --i) {
    if (vq::as_double(history[i - 1]) < threshold) break;
    ++run;
  }
  return run;
}

Py_ssize_t ProbeCampaignWatch::count_rapid_fire(nb::handle session, double now) {
  const double cutoff = now - state->globals.number("_RAPID_FIRE_WINDOW").value;
  Py_ssize_t recent = 0;
  for (nb::handle stamp : session.attr("request_timestamps")) {
    if (vq::as_double(stamp) >= cutoff) ++recent;
  }
  return recent;
}

nb::list ProbeCampaignWatch::build_reasoning(nb::handle self, nb::handle signals, std::string_view verdict,
                                             double score, nb::handle session) {
  nb::object requests = session.attr("total_requests");
  nb::list lines;
  if (nb::len(signals) == 0) {
    lines.append(nb::str("No automated scanning patterns detected (session depth: {} request(s))").format(requests));
    return lines;
  }
  lines.append(nb::str("Session analysis: {} requests, {} unique threat categories probed")
                   .format(requests, nb::len(nb::object(session.attr("unique_categories_seen")))));
  size_t listed = 0;
  for (nb::handle signal : signals) {
    if (listed++ == kReasonedSignals) break;
    nb::object title = signal.attr("signal_type").attr("replace")("_", " ").attr("title")();
    lines.append(nb::str("{}: {}").format(title, signal.attr("description")));
  }
  const std::string shown = vq::format_fixed(score, 0);
  if (verdict == "BLOCK") {
    lines.append(nb::str("Scan score {}/100 exceeds BLOCK threshold ({}) — Principle 14 (Divine Safety): "
                         "sustained scanning behaviour blocked")
                     .format(shown, self.attr("BLOCK_THRESHOLD")));
  } else if (verdict == "CHALLENGE") {
    lines.append(nb::str("Scan score {}/100 warrants additional verification — scanning pattern emerging "
                         "across session")
                     .format(shown));
  } else {
    lines.append(
        nb::str("Scan score {}/100 — isolated signals, no confirmed automated scanning pattern").format(shown));
  }
  return lines;
}

nb::object ProbeCampaignWatch::empty_result(nb::handle session_id) {
  nb::list reasoning;
  reasoning.append(nb::str("Empty input — no scanning analysis performed"));
  nb::dict metadata;
  metadata["session_id"] = session_id;
  return state->records.result_type(false, 0.0, "ALLOW", 1.0, nb::list(), reasoning, 0, 0.0, nb::list(), metadata);
}

}  // namespace probe_campaign_watch
