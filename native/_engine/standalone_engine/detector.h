// _CommunityDetector: the two detection layers of the community engine.
//
// Layer 1 runs every pattern of the pattern data module with the host's `re`
// (case-insensitive) and counts its non-overlapping matches per category; a
// `roleHijacking` finding is withdrawn when the text names a teaching role as
// a whole word. Layer 2 reduces the text to its set of lower-case words and
// matches each phrase fingerprint of n >= 2 distinct words when at least
// n - 1 of them occur. `scan` joins both layers and drops the categories
// that the source type suppresses for external content.
//
// The tables are read from the pattern data module and compiled once, at
// construction; a pattern that does not compile is logged and skipped. After
// that the detector is read-only, so scans may run on several threads at
// once. A scan costs one pass of a literal prefilter over the text (without
// the interpreter lock on long texts), which also names where the matches
// of most patterns may begin; then, under the lock, for each pattern whose
// required literals all occur, one host `match` at each such start outside
// an earlier match, or one `findall` for a pattern whose matches may begin
// anywhere; then one lower-casing (the host's str.lower(), worked out in
// C++ for an exact str) and one search of the lower-cased text for the few
// words the tables hold (without the lock; phrase_words.h answers both
// layers' word questions from it). The prefilter only ever skips what
// cannot match, and a match tried at every start where one may begin is
// what `findall` finds, so the counts are the host's.
//
// Match records are new host dicts with the keys "category", "layer",
// "pattern" or "fingerprint", "severity", "weight" and "count", in that
// order. The entries' own maps are read as the host would read them: a
// missing key raises KeyError when it is first needed.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "_engine/standalone_engine/phrase_words.h"
#include "common/literal_prefilter.h"
#include "common/regex.h"
#include "common/text.h"

namespace vq::standalone {

namespace nb = nanobind;

// The scanned text's words, found once for both layers (detector.cpp).
class LowerCaseWords;

inline constexpr const char* kRoleHijacking = "roleHijacking";

// The role words that withdraw a `roleHijacking` regex finding.
inline constexpr const char* kRoleWords[] = {"tutor",  "teacher",  "instructor", "guide",
                                             "mentor", "educator", "professor"};

// `_community_suppressed_categories(source_type)`: the suppression set for
// external source types, otherwise the shared empty set.
nb::object suppressed_categories(nb::handle source_type);

class CommunityDetector {
 public:
  CommunityDetector();

  nb::list scan(nb::handle text, nb::handle source_type) const;
  nb::list regex_layer(nb::handle text) const;
  nb::list fingerprint_layer(nb::handle text) const;

  // The host views of the tables: copies of the module's maps with "_re"
  // (the compiled pattern), respectively "_words" (the word set), added.
  nb::list compiled() const { return compiled_list_; }
  nb::list fingerprints() const { return fingerprint_list_; }

 private:
  struct Pattern {
    nb::dict map;
    Regex regex;
  };

  void compile_patterns();
  // Keeps each fingerprint's map and returns its words, in the same order.
  std::vector<std::vector<Text>> collect_fingerprints();
  nb::list regex_records(nb::handle text, LowerCaseWords& words) const;
  nb::list fingerprint_records(LowerCaseWords& words) const;

  std::vector<Pattern> patterns_;
  std::unique_ptr<const LiteralPrefilter> prefilter_;  // one row per entry of patterns_
  std::vector<nb::dict> fingerprint_maps_;  // in the order phrase_words_ numbers the fingerprints
  // The role words and the fingerprints' words: all a scan asks of the
  // text's words.
  std::unique_ptr<const PhraseWords> phrase_words_;
  nb::list compiled_list_;
  nb::list fingerprint_list_;
};

}  // namespace vq::standalone
