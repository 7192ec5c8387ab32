// Learning the shapes of confirmed malicious tool calls.
//
// `StructuralToolCallLearner` stores the structural signature and MinHash of
// every tool call that its caller confirms as malicious, and reports later
// calls whose MinHash is similar enough to a stored one. Two gates keep the
// store useful: only confirmed calls are learned (corroboration), and a call
// that looks too much like everyday benign work (the seeded baseline) is
// refused (specificity), so ordinary calls never become signatures.
//
// Learning answers with a `LearnOutcome` whose reason is, in gate order,
// "not_confirmed", "too_ambiguous", "duplicate" (the first stored entry at
// least `dedup_threshold` similar gets one more hit), "cap_reached" or
// "learned". Refusals are answers, not errors; errors of normalisation or
// hashing reach the caller and leave the store as it was.
//
// Cost: every operation hashes the call (one BLAKE2b per shingle and slot);
// `match` then compares against every stored entry, `learn` against every
// baseline signature and the store up to the first repeat. There is no
// index. Nothing is locked: callers sharing a learner serialise its use.
//
// The store leaves the learner only as a plain map (`to_dict`) and comes back
// through `load_dict`, which checks the map's shape before it touches the
// store: a malformed map raises and the store stays as it was, while bad
// entries inside a well-formed map are skipped.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "_engine/analyzers/call_contour_memory/minhash.h"

namespace vq::call_contour {

namespace nb = nanobind;

// Defines the records `LearnedSig`, `MatchResult`, `LearnOutcome` and the
// constant `_DEFAULT_BENIGN_BASELINE` on `module`. Call once at load, after
// the normaliser's tables.
void install_learner_records(nb::module_& module);

class StructuralToolCallLearner {
 public:
  StructuralToolCallLearner(long long num_perm, nb::object match_threshold,
                            nb::object dedup_threshold, nb::object specificity_threshold,
                            nb::object max_signatures, nb::handle seed_baseline);

  nb::object learn(nb::handle name, nb::handle args, nb::handle category, nb::handle confirmed,
                   nb::handle severity, nb::handle source);
  nb::object match(nb::handle name, nb::handle args) const;
  void add_benign(nb::handle name, nb::handle args);
  size_t size() const { return nb::len(store); }

  nb::dict to_dict() const;
  size_t load_dict(nb::handle data);

  // (signature text, MinHash signature) of a call.
  nb::tuple signature_pair(nb::handle name, nb::handle args) const;
  // Highest similarity of `minhash` to any baseline signature; 0.0 without one.
  double max_benign_jaccard(nb::handle minhash) const;

  // Cycle collection (common/gc_slots.h): every host object held below.
  int traverse(visitproc visit, void* arg) const;
  void clear();

  // Tuning values, stored as given and read afresh at every call.
  nb::object match_threshold;
  nb::object dedup_threshold;
  nb::object specificity_threshold;
  nb::object max_signatures;
  nb::list store;   // `LearnedSig` records in the order learned or loaded
  nb::list benign;  // baseline MinHash signatures in the order added
  MinHasher hasher;
};

}  // namespace vq::call_contour
