// The six scanning signals of one request, from plain numbers.
//
// The detector (probe_campaign_watch.h) reads what a signal needs from the
// session and the module's tuning constants and hands it here; each function
// answers the signal when it fires and nothing when it does not. The bounds
// are the module's constants as read for this request; the caps and weights
// are fixed. Texts are UTF-8.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vq::probe {

// A signal that fired: the fields of its ScanSignal record.
struct SignalScore {
  const char* type;
  std::string description;
  const char* severity;
  double score;
  std::string evidence;
  // The score is a catalogue row's own base score, which the record keeps as
  // the whole number the row holds; every other score is a float.
  bool whole_number = false;
};

// One catalogue row that the request's text matched.
struct TemplateMatch {
  std::string_view family;
  int base_score;
};

// The best base score among `matched` (in catalogue order), capped at 65 so
// that a template alone never blocks; the families named once each, in the
// order first matched. None when nothing matched.
std::optional<SignalScore> template_match_signal(std::span<const TemplateMatch> matched);

// Similarity to the previous request at or above `high` or at or above
// `moderate`; `high_text()` prints `high`, asked only for a high similarity.
std::optional<SignalScore> payload_mutation_signal(double similarity, double high, double moderate,
                                                   const std::function<std::string()>& high_text);

// A run of at least `burst_count` similar requests.
std::optional<SignalScore> mutation_burst_signal(long long run, double burst_count);

// At least `threshold` distinct categories over the session.
std::optional<SignalScore> category_scan_signal(long long categories, double threshold);

// At least `threshold` requests inside the last `window_seconds`.
std::optional<SignalScore> rapid_fire_signal(long long recent, double threshold, double window_seconds);

// Two or more template families over the session; `sorted_families()` gives
// their names in ascending order, joined by ", ", and is asked only then.
std::optional<SignalScore> template_rotation_signal(long long families,
                                                    const std::function<std::string()>& sorted_families);

// How far a session of `requests` requests can be trusted, rounded to 3
// decimals: low until several requests were seen.
double confidence_for(long long requests);

}  // namespace vq::probe
