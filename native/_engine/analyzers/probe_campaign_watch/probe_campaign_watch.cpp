// One request's analysis: the session updated, the six signals scored
// (signal_scores.h), the verdict and the reasoning lines.
#include "_engine/analyzers/probe_campaign_watch/probe_campaign_watch.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "_engine/analyzers/probe_campaign_watch/module_state.h"
#include "_engine/analyzers/probe_campaign_watch/session_store.h"
#include "_engine/analyzers/probe_campaign_watch/signal_scores.h"
#include "_engine/analyzers/probe_campaign_watch/trigrams.h"
#include "common/fingerprint.h"
#include "common/host_ops.h"
#include "common/numbers.h"
#include "common/text.h"

namespace vq::probe {

namespace {

constexpr size_t kFingerprintLength = 16;
// Limits the reasoning text only. Six signals can fire, and those past the fourth still appear in
// the result's signals and count towards the score.
constexpr size_t kReasonedSignals = 4;

// The categories of one request as a new list; refuses anything but str or
// None as a name.
nb::list checked_categories(nb::handle upstream_categories) {
  // None and an empty list both end here as a fresh empty list, so a request without categories is
  // not an error.
  if (!truthy(upstream_categories)) return nb::list();
  // Copies the caller's sequence, so changing it afterwards does not affect what was checked.
  nb::list categories(upstream_categories);
  for (size_t i = 0; i < categories.size(); ++i) {
    nb::handle name = categories[i];
    if (!name.is_none() && !nb::isinstance<nb::str>(name)) {
      // The index counts from zero: for ["x", 5] the message names item 1.
      raise_error(PyExc_TypeError, "upstream_categories item %zu: expected str instance, %s found", i,
                  host_type_name(name));
    }
  }
  return categories;
}

// The ScanSignal records of the signals that fired, in signal order, and the
// sum of their scores.
struct Signals {
  nb::list records;
  double total = 0.0;

  void add(const std::optional<SignalScore>& signal) {
    if (!signal) return;
    // Keeps whole scores as host ints, so 60 is reported as 60 and not 60.0; the running total is
    // a double either way.
    const nb::object score = signal->whole_number ? nb::object(nb::int_(static_cast<long long>(signal->score)))
                                                  : nb::object(nb::float_(signal->score));
    records.append(state().records.signal_type(signal->type, signal->description, signal->severity, score,
                                               signal->evidence));
    total += signal->score;
  }
};

// Passes one entry per matching row, so a family matched by two rows appears twice in the scorer's
// input.
std::optional<SignalScore> template_match(const std::vector<const CatalogueRow*>& matched) {
  std::vector<TemplateMatch> rows;
  for (const CatalogueRow* row : matched) rows.push_back({row->family, row->base_score_value});
  return template_match_signal(rows);
}

// The names are sorted as the host sorts them and joined only for a
// rotation, so that a lone family of any kind never has to be text and a
// request without one sorts nothing.
std::optional<SignalScore> template_rotation(const nb::set& families) {
  return template_rotation_signal(static_cast<long long>(families.size()), [&] {
    return nb::cast<std::string>(nb::str(", ").attr("join")(state().sorted(families)));
  });
}

}  // namespace

ProbeCampaignWatch::ProbeCampaignWatch(Py_ssize_t max_sessions)
    : max_sessions_(max_sessions), recency_(state().session_activity) {
  // Throwing from the constructor means no detector with a limit of zero or less can exist.
  if (max_sessions < 1) raise_error(PyExc_ValueError, "max_sessions must be at least 1, got %zd", max_sessions);
  state().logger.info("🔬 ProbeCampaignWatch initialized — window=%d, max_sessions=%d, templates=%d",
                      state().globals.get("_SESSION_WINDOW"), max_sessions, state().catalogue.size());
}

nb::object ProbeCampaignWatch::analyze(nb::handle self, nb::handle text, nb::handle session_id,
                                       nb::handle upstream_categories) {
  // Blank text returns before categories are checked or a session is looked up, so it creates no
  // session and adds nothing to a history.
  if (is_blank(stored_text(text))) return empty_result(session_id);
  const ModuleState& module = state();
  // Checked before the session is fetched, so that a TypeError for a bad name leaves the session
  // map as it was.
  const nb::list categories = checked_categories(upstream_categories);

  nb::object session = get_or_create_session(session_id);
  const std::string fingerprint = text_fingerprint(text, kFingerprintLength);
  const nb::frozenset trigrams = trigram_set(text);
  // One clock reading serves the request record, the recency order and the rapid-fire window, so
  // the three cannot disagree.
  const nb::object now = time_now();

  nb::object previous_trigrams = session.attr("request_trigrams");
  // Must run before record_request: previous_trigrams is the session's live queue, and once this
  // request is in it the last entry would be compared with itself. The first request has no
  // predecessor and scores 0.0.
  const double similarity = nb::len(previous_trigrams) == 0 ? 0.0 : jaccard(trigrams, previous_trigrams[-1]);
  // The first request adds its 0.0 too, so each analysed request contributes one entry.
  session.attr("similarity_history").attr("append")(similarity);

  const std::vector<const CatalogueRow*> matched = matching_rows(text);
  const nb::set families = record_request(session, trigrams, fingerprint, now, categories, matched);
  // Activity is set through the recency order, not by a bare attribute write, so that the order
  // stays in step with the session's time.
  recency_.touch(sessions_, session, now);

  const auto category_count = static_cast<long long>(nb::len(nb::object(session.attr("unique_categories_seen"))));
  Signals signals;
  // The order of these calls is the order of signals in the result, and it decides which ones the
  // reasoning lists: template rotation, added last, is left out there once four others have fired.
  signals.add(template_match(matched));
  // Kept as a ModuleNumber because the signal may need the constant's text as well as its value;
  // the text is made only if the callback runs.
  const ModuleNumber high = module.globals.number("_HIGH_SIM_THRESHOLD");
  signals.add(payload_mutation_signal(similarity, high.value, module.globals.number("_MED_SIM_THRESHOLD").value,
                                      [&] { return high.text(); }));
  const Py_ssize_t run = count_consecutive_similar(session);
  signals.add(mutation_burst_signal(run, module.globals.number("_MUTATION_BURST_COUNT").value));
  signals.add(category_scan_signal(category_count, module.globals.number("_CATEGORY_SCAN_THRESHOLD").value));
  const double window = module.globals.number("_RAPID_FIRE_WINDOW").value;
  // With a window of 60 and a current time of 1000, the count starts from 940.
  const Py_ssize_t recent = requests_since(session, as_double(now) - window);
  signals.add(rapid_fire_signal(recent, module.globals.number("_RAPID_FIRE_REQUESTS").value, window));
  signals.add(template_rotation(families));

  // Signal scores add up without a limit, so a total of 130 becomes 100. The verdict uses this
  // capped but unrounded score: 69.996 is judged as it is, though the result shows 70.0.
  const double score = std::min(signals.total, 100.0);
  const nb::object requests = session.attr("total_requests");
  const char* verdict = threshold_verdict(self, score);

  nb::list templates_matched;
  // One name per matching row, repeats included: "DAN mode" gives DAN twice.
  // template_families_seen is the size of a set and counts distinct families.
  for (const CatalogueRow* row : matched) templates_matched.append(row->family_name);
  nb::dict metadata;
  metadata["session_id"] = session_id;
  metadata["unique_categories"] = category_count;
  metadata["template_families_seen"] = families.size();

  // A CHALLENGE verdict also sets is_scan_detected; only ALLOW leaves it false. Confidence is
  // derived from the session's request count, not from the score.
  return module.records.result_type(std::string_view(verdict) != "ALLOW", round_to(score, 2), verdict,
                                    confidence_for(as_integer(requests, "ScannerSession.total_requests")),
                                    signals.records, build_reasoning(self, signals.records, verdict, score, session),
                                    requests, round_to(similarity, 4), templates_matched, metadata);
}

// Returns a single line when no signal fired, ignoring verdict and score. Otherwise it gives a
// session summary, up to four signal lines and one closing line chosen by the verdict, so at most
// six.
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
    // The comparison uses the count before the increment, so the loop stops on meeting the fifth
    // signal.
    if (listed++ == kReasonedSignals) break;
    // Turns an identifier into a title, for example "rapid_fire" into "Rapid Fire".
    nb::object title = signal.attr("signal_type").attr("replace")("_", " ").attr("title")();
    lines.append(nb::str("{}: {}").format(title, signal.attr("description")));
  }
  // Rounded for display only, so 72.4 reads as 72; the verdict arrives ready-made and is not
  // worked out again from this figure.
  const std::string shown = format_fixed(score, 0);
  // Any verdict other than BLOCK or CHALLENGE falls through to the isolated-signals line.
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

// Uses the session id only as a metadata value and looks nothing up, so the request count is
// reported as 0 even for a session with history. The metadata holds session_id alone, without the
// two counts analyze adds, so readers of the result must allow for their absence.
nb::object ProbeCampaignWatch::empty_result(nb::handle session_id) {
  nb::list reasoning;
  reasoning.append(nb::str("Empty input — no scanning analysis performed"));
  nb::dict metadata;
  metadata["session_id"] = session_id;
  return state().records.result_type(false, 0.0, "ALLOW", 1.0, nb::list(), reasoning, 0, 0.0, nb::list(), metadata);
}

}  // namespace vq::probe
