/*
 * Scans one text for encoded content and turns the matches into a single result record. A scan
 * first asks the learned table; only without a hit there does it run the detectors in run order,
 * keeping the matches that reach the scanner's minimum confidence. The matches are then sorted
 * best first, and the first one alone decides the verdict and the decoded text. The detectors run
 * directly in C++ unless a caller has replaced one of the scanner's methods, in which case the run
 * goes through the host. remember_replaceable_methods must have run before the first scan of a
 * non-blank text.
 */
#include "_engine/analyzers/obfuscation_scanner/scanner.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "_engine/analyzers/obfuscation_scanner/detector.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"
#include "common/replaceable_methods.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace {

using Clock = std::chrono::steady_clock;

// Must equal the type that LearnedTable::lookup gives its match: both the sort and the verdict
// recognise a learned match by this string.
constexpr const char* kLearnedType = "learned_encoding";
constexpr const char* kFailOpenLine = "Encoding detection failed — returning ALLOW (fail-open)";
constexpr const char* kReanalysisLine =
    "Decoded payload flagged for re-analysis — existing threat layers will evaluate plain "
    "text.";

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every result is built here, so "learning_triggered" is false in all of them; a scan never adds
// to the learned table.
nb::object result_record(const char* action, const char* threat_level, nb::list categories,
                         nb::handle confidence, nb::list matches, nb::handle decoded_text,
                         bool requires_reanalysis, nb::list reasoning, double processing_ms,
                         nb::handle error) {
  return detection_result_type()(
      nb::arg("action") = action, nb::arg("threat_level") = threat_level,
      nb::arg("threat_categories") = categories, nb::arg("confidence") = confidence,
      nb::arg("encodings_detected") = matches, nb::arg("decoded_text") = decoded_text,
      nb::arg("requires_reanalysis") = requires_reanalysis,
      nb::arg("learning_triggered") = false, nb::arg("reasoning") = reasoning,
      nb::arg("processing_time_ms") = processing_ms, nb::arg("error") = error);
}

// Differs from empty_result in carrying the error's text and a reasoning line, so a caller can
// tell a failed scan from one that found nothing.
nb::object fail_open_result(double processing_ms, nb::handle error) {
  nb::list reasoning;
  reasoning.append(kFailOpenLine);
  return result_record("ALLOW", "NONE", nb::list(), nb::float_(0.0), nb::list(), nb::none(),
                       false, reasoning, processing_ms, nb::str(error));
}

std::string encoding_type_of(nb::handle match) {
  return nb::cast<std::string>(match.attr("encoding_type"));
}

// Best first: a learned match before every other, then higher confidence;
// equal keys keep run order, so the earlier detector wins a tie.
void sort_best_first(nb::list matches) {
  const size_t count = nb::len(matches);
  std::vector<nb::object> items;
  // Keys are read once up front, so the comparison runs no host code. Pairs compare the flag
  // first: a learned match at (true, 0.5) sorts ahead of (false, 0.99).
  std::vector<std::pair<bool, double>> keys;
  for (nb::handle match : matches) {
    items.push_back(nb::borrow(match));
    keys.emplace_back(encoding_type_of(match) == kLearnedType,
                      as_double(match.attr("confidence")));
  }
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  // Writes into the caller's own list. `items` holds a reference to each match, so overwriting a
  // slot cannot free one that is still to be placed.
  for (size_t i = 0; i < count; ++i) matches[i] = items[order[i]];
}

// Keeps the first appearance of each type. On sorted matches of types base64, hex, base64 it gives
// base64, hex, with the best match's type in front.
nb::list distinct_types(nb::list matches) {
  nb::list types;
  for (nb::handle match : matches) {
    nb::object type = match.attr("encoding_type");
    if (!contains(types, type)) types.append(type);
  }
  return types;
}

// Needs a non-empty list that is already sorted, since the first match is reported as the best.
nb::list reasoning_lines(nb::list matches, const std::string& action) {
  nb::handle best = matches[0];
  nb::list lines;
  lines.append(nb::str(("Encoding detected: " + encoding_type_of(best) + " (confidence=" +
                        format_fixed(as_double(best.attr("confidence")), 2) +
                        ", decoded_len=" + std::to_string(nb::len(nb::object(best.attr("decoded_text")))) +
                        ")")
                           .c_str()));
  const size_t count = nb::len(matches);
  if (count > 1) {
    std::string others;
    // Starts at 1 to leave out the best match. Repeats stay, unlike in distinct_types: two further
    // hex matches are named twice.
    for (size_t i = 1; i < count; ++i) {
      if (i > 1) others += ", ";
      others += encoding_type_of(matches[i]);
    }
    lines.append(nb::str(("Additional encodings found: " + others).c_str()));
  }
  if (action == "BLOCK") lines.append(kReanalysisLine);
  return lines;
}

}  // namespace

ObfuscationScanner::ObfuscationScanner(nb::handle persistence_path_arg, double min_confidence_arg)
    : persistence_path(nb::none()), min_confidence(min_confidence_arg) {
  // None or an empty path leaves persistence_path as None, which makes load return at once and
  // learning stay in memory.
  if (truthy(persistence_path_arg)) {
    persistence_path = host_attr("pathlib", "Path")(persistence_path_arg);
  }
  learned.load(persistence_path_arg, persistence_path);
}

// Must visit every host object the scanner owns, or the collector cannot free a cycle through it.
// A new member that holds one belongs here and in clear.
int ObfuscationScanner::traverse(visitproc visit, void* arg) const {
  Py_VISIT(persistence_path.ptr());
  return learned.traverse(visit, arg);
}

void ObfuscationScanner::clear() {
  // None rather than a null handle, so the is_none checks on the path still work after a clear.
  persistence_path = nb::none();
  learned.clear();
}

nb::object empty_result(double processing_ms) {
  return result_record("ALLOW", "NONE", nb::list(), nb::float_(0.0), nb::list(), nb::none(),
                       false, nb::list(), processing_ms, nb::none());
}

nb::tuple build_verdict(nb::handle best) {
  const std::string type = encoding_type_of(best);
  if (type == kLearnedType) return nb::make_tuple("BLOCK", "CRITICAL");
  const double confidence = as_double(best.attr("confidence"));
  if (confidence >= kBlockConfidence && signal_weight(type) >= kAutoBlockWeight) {
    return nb::make_tuple("BLOCK", "HIGH");
  }
  if (confidence >= kBlockConfidence) return nb::make_tuple("CHALLENGE", "HIGH");
  if (confidence >= kChallengeConfidence) return nb::make_tuple("CHALLENGE", "MEDIUM");
  return nb::make_tuple("ALLOW", "LOW");
}

namespace {

// The methods a caller may replace on an instance or on the class (or
// override in a subclass): the detector run, the learned look-up and every
// detector.
HostOnce<ReplaceableMethods> replaceable_cache;

// The learned match alone, or every detector's match that reaches
// `min_confidence`, in run order. `detect` runs one detector; an error it
// raises costs only that detector's match.
template <typename Detect>
nb::list run_detectors(const ObfuscationScanner& scanner, nb::object learned, Detect&& detect) {
  nb::list kept;
  // A learned hit skips all detectors and is not held against min_confidence.
  if (!learned.is_none()) {
    kept.append(learned);
    return kept;
  }
  for (const Detector& detector : run_order()) {
    on_exception(
        [&] {
          // The confidence check sits inside the guard too, so a replaced detector that returns an
          // object without that attribute loses only its own match.
          nb::object match = detect(detector);
          if (!match.is_none() &&
              at_least(match.attr("confidence"), nb::float_(scanner.min_confidence))) {
            kept.append(match);
          }
        },
        [&](nb::python_error& error) {
          scanner_logger().debug("%s raised: %s", detector.method,
                                 error.value());
        });
  }
  return kept;
}

// The detector run in C++ on the one copy of the text.
nb::list decode_all_as_built(const ObfuscationScanner& scanner, const ScanInput& input) {
  // The look-up is evaluated before run_detectors starts, outside the per-detector guard: an error
  // in it ends the whole run and reaches the handler in scan.
  return run_detectors(scanner, scanner.learned.lookup(input.text),
                       [&](const Detector& detector) { return detector.detect(scanner, input); });
}

}  // namespace

void remember_replaceable_methods(nb::handle scanner_class) {
  replaceable_cache.get([&] {
    return ReplaceableMethods::of(scanner_class, "_decode_all", "_check_learned_encodings", run_order());
  });
}

// The host-visible run. It calls the look-up and each detector as attributes of `self`, so
// replacements on the instance, class or subclass take effect.
nb::list decode_all(nb::handle self, nb::handle text) {
  const ObfuscationScanner& scanner = nb::cast<const ObfuscationScanner&>(self);
  return run_detectors(scanner, self.attr("_check_learned_encodings")(text),
                       [&](const Detector& detector) { return self.attr(detector.method)(text); });
}

nb::object scan(nb::handle self, nb::handle text) {
  const Clock::time_point start = Clock::now();
  const Text points = to_text(text);
  // Blank text returns before the learned look-up and reports 0.0 ms.
  if (is_blank(points)) return empty_result(0.0);

  // A failing detector run fails open: the result says so instead of raising.
  bool failed_open = false;
  nb::object run = on_exception(
      [&]() -> nb::object {
        if (replaceable_cache->as_built(self)) {
          return decode_all_as_built(nb::cast<const ObfuscationScanner&>(self),
                                     ScanInput{text, points});
        }
        return self.attr("_decode_all")(text);
      },
      [&](nb::python_error& error) {
        // Both lambdas return an object, so this flag is what tells a finished fail-open record
        // from a list of matches.
        failed_open = true;
        // Taken before logging, so time spent in log handlers is not counted.
        const double processing_ms = elapsed_ms(start);
        scanner_logger().error("_decode_all raised: %s", error.value());
        return fail_open_result(processing_ms, error.value());
      });
  if (failed_open) return run;
  // A replaced _decode_all must therefore return a real list, which is then sorted in place.
  nb::list matches = nb::cast<nb::list>(run);
  if (nb::len(matches) == 0) return empty_result(elapsed_ms(start));

  sort_best_first(matches);
  nb::handle best = matches[0];
  nb::tuple verdict = build_verdict(best);
  const std::string action = nb::cast<std::string>(verdict[0]);
  nb::list reasoning = reasoning_lines(matches, action);
  nb::object decoded = best.attr("decoded_text");
  // Empty decoded text is reported as None. The handle owns nothing; `decoded` keeps the value
  // alive until the record is built.
  nb::handle decoded_or_none = truthy(decoded) ? decoded : nb::none();
  // Re-analysis is requested for any result with a match, even when the action is ALLOW.
  return result_record(action.c_str(), nb::cast<std::string>(verdict[1]).c_str(),
                       distinct_types(matches), best.attr("confidence"), matches,
                       decoded_or_none, true, reasoning, elapsed_ms(start), nb::none());
}

}  // namespace vq::obfuscation
