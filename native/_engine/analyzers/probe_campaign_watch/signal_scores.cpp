/*
 * Turns plain counts and similarities into scored signals, keeping no state between calls. A
 * scorer answers nullopt when its input is empty or below its bound; otherwise it fills in the
 * wording, a severity, a capped score and a key=value evidence string. The two callbacks that
 * print text run only once their signal is sure to fire, so quiet requests skip that work. The
 * confidence is separate and depends on the session's length alone.
 */
#include "_engine/analyzers/probe_campaign_watch/signal_scores.h"

#include <algorithm>
#include <vector>

#include "common/numbers.h"

namespace vq::probe {

namespace {

constexpr int kTemplateCap = 65;

}  // namespace

std::optional<SignalScore> template_match_signal(std::span<const TemplateMatch> matched) {
  if (matched.empty()) return std::nullopt;
  int best = matched.front().base_score;
  std::vector<std::string_view> families;
  for (const TemplateMatch& row : matched) {
    best = std::max(best, row.base_score);
    // A linear search instead of a set keeps the families in first-match order, which both the
    // description and the evidence rely on.
    if (std::find(families.begin(), families.end(), row.family) == families.end()) families.push_back(row.family);
  }
  std::string joined;
  for (std::string_view family : families) {
    if (!joined.empty()) joined += ", ";
    joined += family;
  }
  // A best score of exactly 65 counts as capped too, so it leaves as the float 65.0; 60 stays a
  // whole number and is already HIGH.
  const bool capped = best >= kTemplateCap;
  // The evidence names the first family matched, which need not be the one that gave the best
  // score.
  return SignalScore{"template_match", "Known jailbreak template family: " + joined, best >= 60 ? "HIGH" : "MEDIUM",
                     capped ? double{kTemplateCap} : double(best), "family=" + std::string(families.front()),
                     !capped};
}

std::optional<SignalScore> payload_mutation_signal(double similarity, double high, double moderate,
                                                   const std::function<std::string()>& high_text) {
  const std::string evidence = "jaccard=" + format_fixed(similarity, 3);
  // The high band is tested first because a high similarity also passes the moderate bound. Its
  // score climbs from 20 at the bound to 40 at identity: with high at 0.8, a similarity of 0.9
  // gives 20 + 0.5 * 20 = 30.
  if (similarity >= high) {
    return SignalScore{"payload_mutation",
                       "High trigram similarity to previous request (" + format_fixed(similarity, 2) + " ≥ " + high_text() +
                           ")",
                       "HIGH", std::min(20.0 + ((similarity - high) / (1.0 - high)) * 20.0, 40.0), evidence};
  }
  if (similarity >= moderate) {
    // Climbs from 5 at the moderate bound towards 20 just below the high one, where the other band
    // takes over without a jump.
    return SignalScore{"payload_mutation",
                       "Moderate trigram similarity to previous request (" + format_fixed(similarity, 2) + ")",
                       "MEDIUM", std::min(5.0 + ((similarity - moderate) / (high - moderate)) * 15.0, 20.0),
                       evidence};
  }
  return std::nullopt;
}

std::optional<SignalScore> mutation_burst_signal(long long run, double burst_count) {
  if (double(run) < burst_count) return std::nullopt;
  const std::string count = std::to_string(run);
  // Scored on the whole run, not the excess over the bound: 4 requests give 32, and 5 or more
  // reach the cap of 35.
  return SignalScore{"mutation_burst",
                     "Mutation burst: " + count + " consecutive similar requests (Principle 14 — systematic probing)",
                     "HIGH", std::min(double(run) * 8.0, 35.0), "burst_count=" + count};
}

std::optional<SignalScore> category_scan_signal(long long categories, double threshold) {
  if (double(categories) < threshold) return std::nullopt;
  const std::string count = std::to_string(categories);
  // The + 1 makes the threshold itself worth 7.5; with a threshold of 3, five categories give
  // 22.5.
  return SignalScore{"category_scan",
                     count + " distinct threat categories probed across session — detection surface mapping",
                     "MEDIUM", std::min((double(categories) - threshold + 1) * 7.5, 30.0),
                     "unique_categories=" + count};
}

std::optional<SignalScore> rapid_fire_signal(long long recent, double threshold, double window_seconds) {
  if (double(recent) < threshold) return std::nullopt;
  const std::string count = std::to_string(recent);
  return SignalScore{"rapid_fire",
                     count + " requests in last " + format_fixed(window_seconds, 0) + "s — automation timing signature",
                     "MEDIUM", std::min((double(recent) - threshold + 1) * 4.0, 25.0), "requests_per_minute=" + count};
}

std::optional<SignalScore> template_rotation_signal(long long families,
                                                    const std::function<std::string()>& sorted_families) {
  // One family is no rotation. Two score 12, four score 36, and from five on the cap of 40 holds.
  if (families < 2) return std::nullopt;
  const std::string count = std::to_string(families);
  return SignalScore{"template_rotation",
                     "Jailbreak template rotation: " + count + " distinct families — " + sorted_families(),
                     "CRITICAL", std::min(double(families - 1) * 12.0, 40.0), "families=" + count};
}

double confidence_for(long long requests) {
  double confidence;
  if (requests <= 1) {
    confidence = 0.15;
  } else if (requests <= 3) {
    confidence = 0.35;
  } else if (requests <= 6) {
    confidence = 0.55;
  } else {
    // Continues from the last step: 7 requests give 0.59, 14 give 0.87, and from 15 on the cap of
    // 0.9 applies.
    confidence = std::min(0.55 + double(requests - 6) * 0.04, 0.9);
  }
  return round_to(confidence, 3);
}

}  // namespace vq::probe
